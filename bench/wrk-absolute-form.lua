-- Plain HTTP through a proxy, one connection per request: every request is
-- sent in absolute form with "Connection: close", so each one costs the
-- proxy an accepted connection and a fresh upstream connection.
-- The target URL comes from the environment (BENCH_TARGET_URL).
local target = os.getenv("BENCH_TARGET_URL")

request = function()
  return wrk.format("GET", target, { ["Connection"] = "close", ["Host"] = target:match("^http://([^/]+)") })
end
