-- automate.lua: runs on every fetched page while automation is allowed (the character setting
-- "setting: run automation scripts" is not "no").
--
-- Called with the same table as process-page.lua; must return exactly one string, the page to print.
-- It may fetch more pages with submit_page / async_submit_page. This one returns the page unchanged.
return function(args)
  return args.text
end
