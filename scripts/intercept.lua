-- intercept.lua: runs instead of the plain fetch of every page the browser asks for, while automation is
-- allowed (the character setting "setting: run automation scripts" is not "no").
--
-- Called with one table:
--   args.requestpath, args.requestquery  path and query ("?..." or "") of the URL the browser asked for
--   args.request_type                    "GET", or "POST" when the browser sent a form
--   args.raw_input_params                the query's parameters, then the form's, in their text form,
--                                        [("name","value"),...]
-- It must return two strings: the page to show and the URL it came from. submit_page(method, url,
-- params) fetches a page (run through process-page.lua and logged like any other) and returns exactly
-- that pair; params is a list of {key = "name", value = "text"} entries. A GET sends them as the query;
-- a POST sends them as the form body, to the URL as given (its query included).
--
-- This one fetches the page the browser asked for: a GET with its query, a POST to the same path and
-- query with only the form's fields as the body.

local byte, char, find, sub, concat, huge = string.byte, string.char, string.find, string.sub, table.concat,
    math.huge

-- Bytes below 32 and 127 appear in the text form by their ASCII names (\NUL, \SOH, ..., \DEL); \n, \t,
-- \r, \" and \\ by their short forms, bytes above 126 as decimal escapes (\233).
local control_codes = { DEL = 127 }
for code, name in ipairs({ "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT",
    "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC",
    "FS", "GS", "RS", "US" }) do
  control_codes[name] = code - 1
end
local short_escapes = { n = "\n", t = "\t", r = "\r", ['"'] = '"', ["\\"] = "\\" }

-- The escape after the backslash at position i of s: the bytes it stands for and the position after it.
-- "\&" stands for nothing; it only separates an escape from the character after it.
local function read_escape(s, i)
  local c = sub(s, i + 1, i + 1)
  local short = short_escapes[c]
  if short then return short, i + 2 end
  if c == "&" then return "", i + 2 end
  local digits = s:match("^%d+", i + 1)
  if digits then return char(tonumber(digits)), i + 1 + #digits end
  local rest = sub(s, i + 1, i + 3)
  local name = control_codes[rest] and rest or control_codes[sub(rest, 1, 2)] and sub(rest, 1, 2)
  if not name then error("unknown escape in parameter list: \\" .. rest) end
  return char(control_codes[name]), i + 1 + #name
end

-- Reads the quoted text whose opening quote is at position i of s; bs is the position of the next
-- backslash at or after i (huge when there is none). Gives the text, the position after it and the next
-- backslash's position. Only plain searches: Lua's pattern matching would look at every byte.
--
-- The closing quote is looked for again only once an escape has passed the one found, so a long text of
-- escapes (non-ASCII text) is searched once, not once per escape; its pieces are joined every 4096, so
-- the pieces of such a text take about its own size.
local function read_quoted(s, i, bs)
  local start, parts, joined, q = i + 1, nil, nil, 0
  while true do
    if q < start then
      q = find(s, '"', start, true)
      if not q then error("unterminated text in parameter list") end
    end
    if q < bs then
      if not parts then return sub(s, start, q - 1), q + 1, bs end
      parts[#parts + 1] = sub(s, start, q - 1)
      if not joined then return concat(parts), q + 1, bs end
      joined[#joined + 1] = concat(parts)
      return concat(joined), q + 1, bs
    end
    parts = parts or {}
    if bs > start then parts[#parts + 1] = sub(s, start, bs - 1) end
    parts[#parts + 1], start = read_escape(s, bs)
    if #parts >= 4096 then
      joined = joined or {}
      joined[#joined + 1] = concat(parts)
      parts = {}
    end
    bs = find(s, "\\", start, true) or huge
  end
end

-- The list handed to submit_page and its entry tables are kept between calls and refilled: submit_page
-- copies the parameters before it returns, and refilling spares a table per parameter.
local list, entries = {}, {}

-- Entry k of the list becomes {key = key, value = value}.
local function put(k, key, value)
  local entry = entries[k]
  if not entry then
    entry = {}
    entries[k] = entry
  end
  entry.key, entry.value = key, value
  list[k] = entry
end

-- One pair with what comes before it ("[" or ","), matched at the position given.
local pair_pattern = '^[%[,]%("([^"]*)","([^"]*)"%)'

-- [("a","1"),("b","x y")] as { {key="a", value="1"}, {key="b", value="x y"} }, leaving out the first
-- `skip` pairs. Up to the next backslash no text holds an escape (a quote inside a text is one), so one
-- pattern match cuts out a whole pair; a pair that reaches the backslash is read text by text.
local function parse_params(text, skip)
  local n, pos = 0, 1
  local bs = find(text, "\\", 1, true) or huge
  while true do
    local _, last, key, value = find(text, pair_pattern, pos)
    if last and last < bs then
      pos = last + 1
    else
      local open = byte(text, pos) ~= 93 and find(text, '"', pos, true) -- 93: the closing "]"
      if not open then break end
      key, pos, bs = read_quoted(text, open, bs)
      value, pos, bs = read_quoted(text, find(text, '"', pos, true), bs)
      pos = pos + 1 -- past the ")"
    end
    n = n + 1
    if n > skip then put(n - skip, key, value) end
  end
  for k = math.max(n - skip, 0) + 1, #list do
    list[k] = nil
  end
  return list
end

-- How many parameters the query gives: its "&"-separated pairs, a trailing "&" giving none.
local function query_pair_count(query)
  local q = sub(query, 2) -- without the "?"
  if q == "" then return 0 end
  local _, ands = q:gsub("&", "&")
  return byte(q, -1) == 38 and ands or ands + 1
end

return function(args)
  if args.request_type == "GET" then
    local params = parse_params(args.raw_input_params, 0)
    if #params == 0 then params = nil end
    return submit_page("GET", args.requestpath, params)
  end
  local form = parse_params(args.raw_input_params, query_pair_count(args.requestquery))
  return submit_page("POST", args.requestpath .. args.requestquery, form)
end
