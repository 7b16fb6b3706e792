-- intercept.lua: runs instead of the plain fetch of every page the browser asks for, while automation is
-- allowed (the character setting "setting: run automation scripts" is not "no").
--
-- Called with one table:
--   args.requestpath, args.requestquery  path and query ("?..." or "") of the URL the browser asked for
--   args.request_type                    "GET", or "POST" when the browser sent a form
--   args.raw_input_params                the query and form parameters in their text form,
--                                        [("name","value"),...]
-- It must return two strings: the page to show and the URL it came from. submit_page(method, url,
-- params) fetches a page (run through process-page.lua and logged like any other) and returns exactly
-- that pair; params is a list of {key = "name", value = "text"} entries.
--
-- This one fetches the page the browser asked for, with the same parameters, and returns it.

-- Bytes below 32 and 127 appear in the text form by their ASCII names (\NUL, \SOH, ..., \DEL).
local control_codes = { DEL = 127 }
for code, name in ipairs({ "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT",
    "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC",
    "FS", "GS", "RS", "US" }) do
  control_codes[name] = code - 1
end
local short_escapes = { n = "\n", t = "\t", r = "\r", ['"'] = '"', ["\\"] = "\\" }

-- Reads the quoted text that starts at position i of s; gives the text and the position after it.
local function read_quoted(s, i)
  local out = {}
  i = i + 1
  while true do
    -- Plain bytes up to the next quote or backslash go over in one piece.
    local stop = s:find('["\\]', i)
    if not stop then error("unterminated text in parameter list") end
    if stop > i then out[#out + 1] = s:sub(i, stop - 1) end
    i = stop
    local c = s:sub(i, i)
    if c == '"' then return table.concat(out), i + 1 end
    local rest = s:sub(i + 1, i + 3)
    local digits = s:match("^%d+", i + 1)
    if digits then
      out[#out + 1] = string.char(tonumber(digits))
      i = i + 1 + #digits
    elseif rest:sub(1, 1) == "&" then
      i = i + 2
    elseif short_escapes[rest:sub(1, 1)] then
      out[#out + 1] = short_escapes[rest:sub(1, 1)]
      i = i + 2
    else
      local name = control_codes[rest] and rest or control_codes[rest:sub(1, 2)] and rest:sub(1, 2)
      if not name then error("unknown escape in parameter list: \\" .. rest) end
      out[#out + 1] = string.char(control_codes[name])
      i = i + 1 + #name
    end
  end
end

-- [("a","1"),("b","x y")] as { {key="a", value="1"}, {key="b", value="x y"} }.
local function parse_params(text)
  local params, i = {}, 1
  while true do
    i = text:find('"', i, true)
    if not i then return params end
    local key, value
    key, i = read_quoted(text, i)
    i = text:find('"', i, true)
    value, i = read_quoted(text, i)
    params[#params + 1] = { key = key, value = value }
  end
end

return function(args)
  local params = parse_params(args.raw_input_params)
  if args.request_type == "GET" and #params == 0 then params = nil end
  return submit_page(args.request_type, args.requestpath, params)
end
