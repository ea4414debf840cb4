-- Players choose the next map. The match_end event comes at the very moment
-- the next map loads, too late to ask anyone, so the vote runs before: on
-- /votemap at any time, and by itself once a team is one point from the
-- score limit. When the match ends during a vote, the votes cast so far decide.
local CHOICES = math.max(1, math.floor(tonumber(settings.choices) or 3))
local SECONDS = tonumber(settings.seconds) or 30

local vote = nil      -- the running vote: maps, ballots, timer
local chosen = nil    -- the map the last vote chose on this map
local offered = false -- the vote near the end was offered on this map

-- Up to CHOICES maps of the rotation, in its order from the one after the
-- current map; the current one only when the list holds nothing else.
local function candidates()
    local maps, current = tessark.maps(), tessark.map().name
    local at = 0
    for i, name in ipairs(maps) do
        if name == current then at = i end
    end
    local list = {}
    for step = 1, #maps do
        local name = maps[(at + step - 1) % #maps + 1]
        if #list < CHOICES and (name ~= current or #maps == 1) then list[#list + 1] = name end
    end
    return list
end

-- The map with the most votes (the first listed on a tie), or nil with none.
local function leader()
    local counts, best = {}, nil
    for _, ballot in pairs(vote.ballots) do
        if ballot.player.valid then counts[ballot.choice] = (counts[ballot.choice] or 0) + 1 end
    end
    for i = 1, #vote.maps do
        if counts[i] and (not best or counts[i] > counts[best]) then best = i end
    end
    return best and vote.maps[best], best and counts[best] or 0
end

local function close()
    local map, votes = leader()
    if vote.timer then tessark.cancel(vote.timer) end
    vote = nil
    if map and tessark.set_next_map(map) then
        chosen = map
        tessark.broadcast("Map vote over: the next map is " .. map .. " (" .. votes .. " votes)")
    else
        tessark.broadcast("Map vote over: no votes, the next map stays as it was")
    end
    return map
end

local function start()
    local maps = candidates()
    vote = {maps = maps, ballots = {}}
    vote.timer = tessark.after(SECONDS, function()
        if vote then
            vote.timer = nil
            close()
        end
    end)
    local parts = {}
    for i, name in ipairs(maps) do parts[#parts + 1] = i .. ") " .. name end
    tessark.broadcast("Vote for the next map with /vote N within " .. SECONDS .. " s: " .. table.concat(parts, "  "))
end

tessark.command{name = "/votemap", help = "Starts a vote for the next map", run = function(player)
    if vote then return tessark.reply(player, "A map vote is running already") end
    start()
end}

tessark.command{name = "/vote", help = "Votes for a map in the running map vote: /vote N", run = function(player, args)
    if not vote then return tessark.reply(player, "No map vote is running; /votemap starts one") end
    if not player then return tessark.reply(player, "Only players vote") end
    local n = tonumber(args[1] or "")
    if not n or not vote.maps[n] then return tessark.reply(player, "Usage: /vote N, N from 1 to " .. #vote.maps) end
    vote.ballots[player.id] = {player = player, choice = n}
    local count = 0
    for _, ballot in pairs(vote.ballots) do
        if ballot.player.valid and ballot.choice == n then count = count + 1 end
    end
    tessark.broadcast(player.name .. " voted for " .. vote.maps[n] .. " (" .. count .. ")")
end}

-- The vote near the end: a team one point from the limit, seen once a second.
tessark.every(1, function()
    if vote or offered or chosen then return end
    local limit = tessark.score_limit()
    for t = 0, 1 do
        if limit > 1 and tessark.team(t).score >= limit - 1 then
            offered = true
            return start()
        end
    end
end)

tessark.on("match_end", function(e)
    if vote then
        local map = close()
        if map then e.next_map = map end
    elseif chosen then
        e.next_map = chosen
    end
end)

tessark.on("map_start", function()
    if vote and vote.timer then tessark.cancel(vote.timer) end
    vote, chosen, offered = nil, nil, false
end)
