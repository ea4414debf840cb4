-- Players vote a player off the server: /votekick NAME REASON starts the
-- vote, /y and /n answer it. A vote that passes bans the player's address
-- for a while through the server's ban list.
local PERCENT = tonumber(settings.percent) or 50
local SECONDS = tonumber(settings.seconds) or 60
local COOLDOWN = tonumber(settings.cooldown) or 120
local BAN_MINUTES = tonumber(settings.ban_minutes) or 30

local vote = nil      -- the running vote: target, starter, reason, ballots, timer
local last_start = {} -- starter's name (lower case) -> when it last started one

-- A player by "#ID" or by name (case ignored; a unique start of a name will do).
local function find_player(word)
    if word:sub(1, 1) == "#" then
        local id = tonumber(word:sub(2))
        return id and tessark.player(id)
    end
    local wanted, found = word:lower(), nil
    for _, p in ipairs(tessark.players()) do
        local name = p.name:lower()
        if name == wanted then return p end
        if name:sub(1, #wanted) == wanted then
            if found then return nil end -- more than one
            found = p
        end
    end
    return found
end

-- Who may vote: players in the game on a team, the target left out.
local function voters()
    local list = {}
    for _, p in ipairs(tessark.players()) do
        if p.in_game and p.team ~= tessark.SPECTATOR and p ~= vote.target then list[#list + 1] = p end
    end
    return list
end

local function tally()
    local yes, no = 0, 0
    local list = voters()
    for _, p in ipairs(list) do
        local ballot = vote.ballots[p.id]
        if ballot and ballot.player == p then
            if ballot.yes then yes = yes + 1 else no = no + 1 end
        end
    end
    return yes, no, #list
end

-- More than PERCENT per cent of the voters said yes.
local function passes(yes, count) return yes * 100 > PERCENT * count end

local function finish(text)
    if vote.timer then tessark.cancel(vote.timer) end
    vote = nil
    tessark.broadcast(text)
end

local function judge()
    local yes, no, count = tally()
    local target = vote.target
    if passes(yes, count) then
        local reason = vote.reason
        finish("Vote passed: " .. target.name .. " is kicked (" .. yes .. " of " .. count .. ")")
        target:ban(BAN_MINUTES, "Voted off: " .. reason)
    elseif not passes(count - no, count) then
        finish("Vote failed: " .. target.name .. " stays (" .. no .. " against)")
    end
end

local function cast(player, yes)
    if not vote then return tessark.reply(player, "No vote is running") end
    if not player then return tessark.reply(player, "Only players vote") end
    if player == vote.target then return tessark.reply(player, "You cannot vote on your own kick") end
    if not player.in_game or player.team == tessark.SPECTATOR then
        return tessark.reply(player, "Only players on a team vote")
    end
    vote.ballots[player.id] = {player = player, yes = yes}
    local y, n, count = tally()
    tessark.broadcast(player.name .. " voted " .. (yes and "yes" or "no") .. " (" .. y .. " yes, " .. n ..
                      " no of " .. count .. ")")
    judge()
end

tessark.command{name = "/votekick", help = "Starts a vote to kick a player: /votekick NAME REASON", split = false,
    run = function(player, args)
        local words = tessark.split(args[1] or "")
        if #words < 2 then return tessark.reply(player, "Usage: /votekick NAME REASON (NAME or #ID)") end
        if not player then return tessark.reply(player, "Only players start a vote; the console has /kick") end
        if vote then return tessark.reply(player, "A vote is running already, on " .. vote.target.name) end
        local key, now = player.name:lower(), tessark.now()
        local since = last_start[key] and now - last_start[key]
        if since and since < COOLDOWN then
            return tessark.reply(player, "You can start another vote in " .. math.ceil(COOLDOWN - since) .. " s")
        end
        local target = find_player(words[1])
        if not target then return tessark.reply(player, "No such player: " .. words[1]) end
        if target == player then return tessark.reply(player, "You cannot vote to kick yourself") end
        if target.staff then return tessark.reply(player, "Staff cannot be voted off") end
        local reason = table.concat(words, " ", 2)
        last_start[key] = now
        vote = {target = target, starter = player, reason = reason, ballots = {}}
        vote.ballots[player.id] = {player = player, yes = true}
        vote.timer = tessark.after(SECONDS, function()
            if not vote then return end
            local yes, no = tally()
            vote.timer = nil
            finish("Vote failed: time is up for the kick of " .. target.name .. " (" .. yes .. " yes, " .. no .. " no)")
        end)
        tessark.broadcast(player.name .. " started a vote to kick " .. target.name .. ": " .. reason ..
                          ". Say /y or /n within " .. SECONDS .. " s")
        judge()
    end}

tessark.command{name = "/y", help = "Votes yes in the running vote", run = function(player) cast(player, true) end}
tessark.command{name = "/n", help = "Votes no in the running vote", run = function(player) cast(player, false) end}

tessark.command{name = "/cancelvote", roles = {"guard", "moderator", "admin", "manager"},
    help = "Cancels the running kick vote", run = function(player)
        if not vote then return tessark.reply(player, "No vote is running") end
        finish("The vote to kick " .. vote.target.name .. " was cancelled by " .. (player and player.name or "the console"))
    end}

tessark.on("leave", function(e)
    if vote and e.player == vote.target then
        finish("Vote over: " .. vote.target.name .. " left")
    elseif vote then
        -- The leaver still counts in its own handler: judge once it is gone.
        tessark.after(0, function() if vote then judge() end end)
    end
end)
