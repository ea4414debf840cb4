-- Team deathmatch: every kill scores a point for the killer's team (team
-- kills and suicides score nothing) and the first team to the score limit
-- wins. The intels stay where they lie: their pickups are cancelled.
local function limit()
    return math.max(1, math.min(255, math.floor(tonumber(settings.score_limit) or tessark.score_limit())))
end
local ended = false -- the winning kill was made; the match ends at the next step

tessark.on("intel_pickup", function() return false end)

tessark.on("map_start", function()
    ended = false
    tessark.broadcast("Team deathmatch: first team to " .. limit() .. " kills wins")
end)

tessark.on("kill", function(e)
    local killer, victim = e.killer, e.victim
    if ended or not killer or not killer.valid or killer == victim then return end
    local team = killer.team
    if team ~= 0 and team ~= 1 or team == victim.team then return end
    local score = tessark.team(team).score + 1
    if score > 255 then score = 255 end
    tessark.set_score(team, score)
    local goal = limit()
    if score >= goal then
        tessark.broadcast(tessark.team(team).name .. " wins the deathmatch, " .. score .. " to " ..
                          tessark.team(1 - team).score)
        ended = true
        tessark.end_match(team)
    else
        tessark.broadcast(tessark.team(0).name .. " " .. tessark.team(0).score .. ", " .. tessark.team(1).name .. " " ..
                          tessark.team(1).score .. " (first to " .. goal .. ")")
    end
end)

tessark.command{name = "/score", help = "Shows the deathmatch score", run = function(player)
    tessark.reply(player, tessark.team(0).name .. " " .. tessark.team(0).score .. ", " .. tessark.team(1).name .. " " ..
                  tessark.team(1).score .. " (first to " .. limit() .. ")")
end}
