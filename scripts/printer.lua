-- printer.lua: runs last on every page, just before it is sent to the browser.
--
-- Called with the same table as process-page.lua (args.text is the page, args.path its path, ...);
-- must return exactly one string, the page the browser gets. get_state reads state; nothing here may
-- change it. This one sends the page unchanged.
return function(args)
  return args.text
end
