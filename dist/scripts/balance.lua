-- Keeps the teams even: a join or a team change that would leave one team
-- more than max_difference players ahead of the other is refused. A join
-- is by default put on the other team instead (on_join = "move"); with
-- on_join = "refuse" the player is told why and disconnected.
local MAX_DIFFERENCE = math.max(0, math.floor(tonumber(settings.max_difference) or 2))
local REFUSE_JOIN = settings.on_join == "refuse"

-- The two teams' counts hold the player already on the team it asked for.
local function too_many(team)
    if team ~= 0 and team ~= 1 then return nil end
    local mine, other = tessark.team(team), tessark.team(1 - team)
    if mine.players - other.players > MAX_DIFFERENCE then
        return mine.name .. " would have " .. mine.players .. " players against " .. other.players .. " on " ..
               other.name .. " (at most " .. MAX_DIFFERENCE .. " more allowed): join " .. other.name
    end
end

tessark.on("join", function(e)
    local why = too_many(e.team)
    if why and REFUSE_JOIN then return false, "Join refused: " .. why end
    if why then
        -- A place on the other team keeps the player in the game; tell it why once it is there.
        local other = 1 - e.team
        e.team = other
        local player = e.player
        tessark.after(0, function()
            if player.valid then player:send("Teams are uneven, you were put on " .. tessark.team(other).name .. ": " .. why) end
        end)
    end
end)

tessark.on("team_change", function(e)
    local why = too_many(e.team)
    if why then return false, "Team change refused: " .. why end
end)
