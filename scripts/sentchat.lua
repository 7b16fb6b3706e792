-- sentchat.lua: runs on the game server's answer to a relayed chat message (args.text). What it
-- returns is not used; it is the place to watch what was sent. This one does nothing with it.
return function(args)
  return args.text
end
