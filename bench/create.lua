-- Create a game with two 8-letter names.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

bench.static("POST", "/tavlora/creategame", bench.postHeaders(), bench.createBody)
