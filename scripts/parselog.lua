-- parselog.lua: runs once over one ascension log when you choose it on the log list
-- ("/custom-logs"). Its main chunk reads the log and returns the result, which tarnwick writes as JSON to
-- parsed-log-<name>-<number>.json and uploads to the log site, together with the log information that
-- set_log_info reports. Without set_log_info the page says "No ascension turns found" and nothing is
-- uploaded.
--
-- The log is one row per page load. The globals that read it:
--   get_log_lines()                 the rows' numbers (idx), in order
--   get_line_text(idx, column)      a column's text: time, statusbefore, statusafter, statebefore,
--                                   stateafter, sessionid, requestedurl, parameters, retrievedurl, pagetext
--   get_line_json(idx, column)      the same column decoded as JSON (the statuses are the game's api.php
--                                   answers: status.name, status.playerid, status.turnsplayed, ...)
--   get_line_allparams(idx)         the request's parameters (both URLs' queries and the form) by name
--   get_url_path(url)               the path of an absolute URL ("/fight.php")
--   get_item_data_by_id(id)         an item's fields from the game data files
--   set_log_info(playerid, name, ascension, secret)   who the log belongs to; the secret is sent as
--                                   its MD5 and lets the log site know later uploads of this log are yours
-- A global that fails raises a Lua error; pcall catches it.
--
-- This one counts the pages, the paths they came from and the actions asked for, and notes the turns
-- and days the log covers.

-- Pick your own secret before you upload.
local secret = "change this to a secret of your own"

-- The value of a global, or nil when it fails (a NULL column, a status that is not JSON).
local function try(global, ...)
  local ok, value = pcall(global, ...)
  if ok then return value end
  return nil
end

-- The character facts of a row's status before the page load, when they read.
local function status_of(idx)
  local answer = try(get_line_json, idx, "statusbefore")
  if type(answer) == "table" and type(answer.status) == "table" then return answer.status end
  return nil
end

local summary = { pages = 0, paths = {}, actions = {} }
local first, last
for _, idx in ipairs(get_log_lines()) do
  summary.pages = summary.pages + 1
  local path = get_url_path(try(get_line_text, idx, "retrievedurl") or "")
  if path then summary.paths[path] = (summary.paths[path] or 0) + 1 end
  local action = (try(get_line_allparams, idx) or {}).action
  if action then summary.actions[action] = (summary.actions[action] or 0) + 1 end
  local status = status_of(idx)
  if status then
    first = first or status
    last = status
  end
end

if first and first.name then
  local ascension = (tonumber(first.ascensions) or 0) + 1
  summary.character = first.name
  summary.ascension = ascension
  summary.turns = { first = tonumber(first.turnsplayed), last = tonumber(last.turnsplayed) }
  summary.days = tonumber(last.daysthisrun)
  set_log_info(tonumber(first.playerid) or 0, first.name, ascension, secret)
end

return summary
