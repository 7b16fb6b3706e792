-- chat.lua: runs on every answer to the browser's chat poll ("/newchatmessages.php").
--
-- args.text is the game server's answer (JSON text), args.path / args.query its URL; must return
-- exactly one string, the answer the browser gets. This one passes it on unchanged.
return function(args)
  return args.text
end
