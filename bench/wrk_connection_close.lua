-- wrk script: one request per connection, as a browser talks to the proxy (the proxy answers one
-- request per connection and closes it).
--   wrk -t2 -c16 -d10s -s bench/wrk_connection_close.lua http://127.0.0.1:18481/tarnwick-test
wrk.headers["Connection"] = "close"
