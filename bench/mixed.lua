-- One create to nine joins of the game in BENCH_TOKEN, on every connection.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local token = os.getenv("BENCH_TOKEN") or error("BENCH_TOKEN is not set")
local createRequest, joinRequest
local count = 0

function init(args)
  createRequest = wrk.format("POST", "/tavlora/creategame", bench.postHeaders(), bench.createBody)
  joinRequest = wrk.format("POST", "/tavlora/joingame", bench.postHeaders(), bench.joinBody(token))
end

function request()
  count = count + 1
  if count % 10 == 0 then return createRequest end
  return joinRequest
end
