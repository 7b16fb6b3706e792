-- sendchat.lua: runs on every chat message the player sends ("/submitnewchat.php"), before it is
-- relayed to the game server.
--
-- args.requestpath, args.requestquery and args.raw_input_params describe the message; args.text is "".
-- Returning a non-empty string answers the browser with it and sends nothing; returning "" (as this
-- one does: its input text) relays the message unchanged.
return function(args)
  return args.text
end
