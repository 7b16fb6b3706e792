-- process-page.lua: runs on every page fetched from the game server, before the page is written to the
-- page-load log and before the automate and printer scripts see it.
--
-- The script's main chunk returns the function that tarnwick calls once per page with one table:
--   args.text              the page as fetched (bytes)
--   args.path, args.query  path and query ("?..." or "") of the URL the page came from
--   args.requestpath, args.requestquery   the same for the URL the browser asked for
--   args.raw_input_params  the request's parameters in their text form, [("name","value"),...]
-- It must return exactly one string: the page to hand on. State is available with get_state/set_state.
--
-- This one hands every page on unchanged.
return function(args)
  return args.text
end
