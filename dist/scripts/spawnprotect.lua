-- Fresh spawns take no damage, from weapons (hit) or grenades (blast), for
-- a few seconds, or until they fight back: protection ends early when the
-- protected player lands a hit or throws a grenade. The server learns of a
-- shot only when it hits, so a shot that misses does not end it.
local SECONDS = tonumber(settings.seconds) or 3

local until_time = {} -- player id -> {player, ends}

local function protected(p)
    local entry = p and until_time[p.id]
    if not entry or entry.player ~= p then return false end
    if tessark.now() >= entry.ends then
        until_time[p.id] = nil
        return false
    end
    return true
end

local function unprotect(p)
    if protected(p) then
        until_time[p.id] = nil
        p:send("Spawn protection is over")
    end
end

tessark.on("spawn", function(e)
    if SECONDS <= 0 then return end
    until_time[e.player.id] = {player = e.player, ends = tessark.now() + SECONDS}
    e.player:send("Spawn protection for " .. SECONDS .. " s")
end)

tessark.on("hit", function(e)
    if e.shooter == e.target then return end
    unprotect(e.shooter) -- firing back ends one's own protection, whoever is hit
    if protected(e.target) then return false end
end)

tessark.on("blast", function(e)
    if protected(e.victim) and e.thrower ~= e.victim then return false end
end)

tessark.on("grenade_throw", function(e) unprotect(e.player) end)

tessark.on("leave", function(e) until_time[e.player.id] = nil end)
