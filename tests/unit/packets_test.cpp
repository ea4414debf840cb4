// Every packet layout against the byte tables of the protocol: the bytes a
// built packet holds, offset by offset, and the same bytes read back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "protocol/identity.h"
#include "protocol/packets.h"

using namespace pkt;

namespace {

// The expected bytes of one packet, written field by field at the offsets of the tables.
class Bytes {
  public:
    // The zero fill is part of the expectation: a byte that no later call sets must be zero in the
    // packet. Access through at() throws when an offset lies outside the stated length, so a wrong
    // offset in a table fails the test.
    Bytes(uint8_t id, size_t length) : b_(length, 0) { b_.at(0) = id; }
    Bytes& u8(size_t at, uint8_t v) {
        b_.at(at) = v;
        return *this;
    }
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01. The shifts give this order on any
    // host, without using the packet code under test.
    Bytes& u32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b_.at(at + i) = uint8_t(v >> (8 * i));
        return *this;
    }
    // Copies the bit pattern of the float, not its numeric value: 1.0f is 0x3F800000 and is stored
    // as 00 00 80 3F.
    Bytes& f32(size_t at, float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(at, v);
    }
    Bytes& f32x3(size_t at, float x, float y, float z) { return f32(at, x).f32(at + 4, y).f32(at + 8, z); }
    // Adds neither a length nor a terminator. Where the field is longer than the text, the zero
    // fill provides the rest.
    Bytes& text(size_t at, const std::string& s) {
        for (size_t i = 0; i < s.size(); ++i) b_.at(at + i) = uint8_t(s[i]);
        return *this;
    }
    Bytes& fill(size_t at, size_t count, uint8_t v) {
        for (size_t i = 0; i < count; ++i) b_.at(at + i) = v;
        return *this;
    }
    // Refers to the builder's own storage, so the result must not outlive the builder.
    const std::vector<uint8_t>& bytes() const { return b_; }

  private:
    std::vector<uint8_t> b_;
};

// built tests the writing side and reread the reading side. An error made alike in both directions
// could cancel out in reread, so both are compared with the hand-written bytes.
struct Case {
    std::string name;
    std::vector<uint8_t> built;
    std::vector<uint8_t> reread;  // the expected bytes read into the layout and built again
    std::vector<uint8_t> expected;
    bool reliable;
    bool expected_reliable;
};

// Reads the expected bytes into the layout and builds them again, so a field that is misread shows
// up as a different byte and the packet types need no comparison operator. The last argument is
// the expected delivery mode, reliable unless stated otherwise.
template <class P>
Case make_case(const char* name, const P& p, const Bytes& expected, bool reliable = true) {
    const std::vector<uint8_t>& e = expected.bytes();
    P back = decode_packet<P>(e);
    return Case{name, packet_bytes(p), packet_bytes(back), e, build_packet(p).reliable(), reliable};
}

std::vector<Case> client_packets() {
    std::vector<Case> c;
    c.push_back(make_case("PositionData", PositionData{{1.5f, -2.25f, 3.0f}},
                          Bytes(0, 13).f32(1, 1.5f).f32(5, -2.25f).f32(9, 3.0f)));
    c.push_back(make_case("OrientationData", OrientationData{{0.5f, 0.25f, -1.0f}},
                          Bytes(1, 13).f32(1, 0.5f).f32(5, 0.25f).f32(9, -1.0f)));
    c.push_back(make_case("InputData", InputData{7, 0xA5}, Bytes(3, 3).u8(1, 7).u8(2, 0xA5)));
    c.push_back(make_case("WeaponInput", WeaponInput{8, 3}, Bytes(4, 3).u8(1, 8).u8(2, 3)));
    c.push_back(make_case("HitPacket", HitPacket{9, 4}, Bytes(5, 3).u8(1, 9).u8(2, 4)));
    // Fields are packed without padding: the first float starts at offset 2, and seven floats of
    // four bytes end at 30.
    c.push_back(make_case(
        "GrenadePacket", GrenadePacket{10, 2.5f, {1, 2, 3}, {4, 5, 6}},
        Bytes(6, 30).u8(1, 10).f32(2, 2.5f).f32(6, 1).f32(10, 2).f32(14, 3).f32(18, 4).f32(22, 5).f32(26, 6)));
    c.push_back(make_case("SetTool", SetTool{11, 3}, Bytes(7, 3).u8(1, 11).u8(2, 3)));
    c.push_back(make_case("SetColor", SetColor{12, {0x10, 0x20, 0x30}},
                          Bytes(8, 5).u8(1, 12).u8(2, 0x10).u8(3, 0x20).u8(4, 0x30)));
    // The four different bytes of the kills value expose a wrong byte order. The name is the tail
    // of this packet, so three letters give 12 + 3 = 15 bytes, with no terminator.
    c.push_back(make_case("ExistingPlayer (join request)", JoinRequest{13, 1, 2, 3, 0x01020304, {4, 5, 6}, {"abc"}},
                          Bytes(9, 15)
                              .u8(1, 13)
                              .u8(2, 1)
                              .u8(3, 2)
                              .u8(4, 3)
                              .u32(5, 0x01020304)
                              .u8(9, 4)
                              .u8(10, 5)
                              .u8(11, 6)
                              .text(12, "abc")));
    c.push_back(make_case("ShortPlayerData", ShortPlayerData{14, 1, 2}, Bytes(10, 4).u8(1, 14).u8(2, 1).u8(3, 2)));
    // Block coordinates are signed; -1 is sent as four bytes of 0xFF.
    c.push_back(make_case("BlockAction", BlockAction{15, 2, {-1, 0x01020304, 63}},
                          Bytes(13, 15).u8(1, 15).u8(2, 2).u32(3, 0xFFFFFFFF).u32(7, 0x01020304).u32(11, 63)));
    c.push_back(make_case("BlockLine", BlockLine{16, {1, 2, 3}, {4, 5, 6}},
                          Bytes(14, 26).u8(1, 16).u32(2, 1).u32(6, 2).u32(10, 3).u32(14, 4).u32(18, 5).u32(22, 6)));
    c.push_back(make_case("ChatMessage", ChatMessage{17, 1, {"hi"}}, Bytes(17, 5).u8(1, 17).u8(2, 1).text(3, "hi")));
    c.push_back(make_case("WeaponReload", WeaponReload{18, 10, 50}, Bytes(28, 4).u8(1, 18).u8(2, 10).u8(3, 50)));
    // 255 must travel unchanged, as the layout does not judge whether a team exists.
    c.push_back(make_case("ChangeTeam", ChangeTeam{19, 255}, Bytes(29, 3).u8(1, 19).u8(2, 255)));
    c.push_back(make_case("ChangeWeapon", ChangeWeapon{20, 2}, Bytes(30, 3).u8(1, 20).u8(2, 2)));
    c.push_back(make_case("VersionResponse", VersionResponse{'o', 1, 2, 3, {"Linux"}},
                          Bytes(34, 10).u8(1, 'o').u8(2, 1).u8(3, 2).u8(4, 3).text(5, "Linux")));
    return c;
}

std::vector<Case> server_packets() {
    std::vector<Case> c;
    {
        WorldUpdate w;
        w.entries[0] = {{1, 2, 3}, {4, 5, 6}};
        // Filling the first and the last entry checks both ends of the array.
        w.entries[31] = {{7, 8, 9}, {0, 1, 0}};
        Bytes b(2, 769);
        // An entry takes 24 bytes, the position first and the direction 12 bytes later, which
        // makes 1 + 32 * 24 = 769 in all. This loop has to run before the two entries are written,
        // or it would overwrite the x of their directions.
        for (int i = 0; i < 32; ++i) b.f32(1 + 24 * i + 12, 1.0f);  // an empty entry faces (1, 0, 0)
        b.f32x3(1, 1, 2, 3).f32x3(13, 4, 5, 6);
        // Entry 31 starts at 1 + 744 = 745 and its direction at 757, so the last float ends
        // exactly at 769.
        b.f32x3(1 + 24 * 31, 7, 8, 9).f32x3(1 + 24 * 31 + 12, 0, 1, 0);
        // The only packet in these lists that is expected to be unreliable.
        c.push_back(make_case("WorldUpdate", w, b, false));
    }
    // Id 5 is also used by HitPacket in the client list with a different layout, so an id
    // identifies a packet only together with its direction.
    c.push_back(make_case("SetHealth", SetHealth{77, 1, {1, 2, 3}}, Bytes(5, 15).u8(1, 77).u8(2, 1).f32x3(3, 1, 2, 3)));
    c.push_back(
        make_case("ExistingPlayer", ExistingPlayer{21, 1, 2, 3, 99, {4, 5, 6}, {"abcdefghijklmnop"}},
                  Bytes(9, 28).u8(1, 21).u8(2, 1).u8(3, 2).u8(4, 3).u32(5, 99).u8(9, 4).u8(10, 5).u8(11, 6).text(
                      12, "abcdefghijklmnop")));
    c.push_back(
        make_case("MoveObject", MoveObject{1, 1, {1, 2, 3}}, Bytes(11, 15).u8(1, 1).u8(2, 1).f32x3(3, 1, 2, 3)));
    // Here the name is a fixed field of sixteen bytes, so "bob" is followed by 13 zeros and the
    // packet is 32 bytes long whatever the name.
    c.push_back(make_case("CreatePlayer", CreatePlayer{22, 2, 1, {1, 2, 3}, {"bob"}},
                          Bytes(12, 32).u8(1, 22).u8(2, 2).u8(3, 1).f32x3(4, 1, 2, 3).text(16, "bob")));
    {
        StateData s;
        s.player_id = 23;
        s.fog_color = {1, 2, 3};
        s.team1_color = {4, 5, 6};
        s.team2_color = {7, 8, 9};
        std::memcpy(s.team1_name.data(), "Blue", 4);
        // Ten letters fill the field completely and leave no terminator, so the byte right after
        // it, at offset 31, must already be the game mode.
        std::memcpy(s.team2_name.data(), "RedRedRedR", 10);
        s.game_mode = 1;
        s.team1_score = 2;
        s.team2_score = 3;
        s.score_limit = 10;
        s.intel_flags = 2;
        // Both intel fields are plain areas of twelve bytes. This one holds a single byte and
        // eleven of filler, the other three floats, so the two uses are both covered.
        s.intel1 = {5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // The stream writes straight into s.intel2, and its twelve bytes are just enough for the
        // three floats below.
        Stream st(s.intel2.data(), 12);
        st.write_f32(10), st.write_f32(20), st.write_f32(30);
        s.base1 = {40, 50, 60};
        s.base2 = {70, 80, 90};
        Bytes b(15, 104);
        b.u8(1, 23).u8(2, 1).u8(3, 2).u8(4, 3).u8(5, 4).u8(6, 5).u8(7, 6).u8(8, 7).u8(9, 8).u8(10, 9);
        b.text(11, "Blue").text(21, "RedRedRedR");
        b.u8(31, 1).u8(32, 2).u8(33, 3).u8(34, 10).u8(35, 2);
        // The first intel area covers offsets 36 to 47 and the second 48 to 59, so the bases begin
        // at 60.
        b.u8(36, 5).fill(37, 11, 0xFF).f32x3(48, 10, 20, 30);
        b.f32x3(60, 40, 50, 60).f32x3(72, 70, 80, 90);  // 84 to 103 stay zero
        c.push_back(make_case("StateData", s, b));
    }
    c.push_back(make_case("KillAction", KillAction{1, 2, 3, 4}, Bytes(16, 5).u8(1, 1).u8(2, 2).u8(3, 3).u8(4, 4)));
    // The hex escape ends at 'y', which is not a hex digit. A text starting with a letter from a
    // to f would be swallowed into the escape.
    c.push_back(make_case("ChatMessage (system)", ChatMessage{33, 2, {"\xFFyo"}},
                          Bytes(17, 6).u8(1, 33).u8(2, 2).u8(3, 255).text(4, "yo")));
    c.push_back(make_case("MapStart", MapStart{0x11223344}, Bytes(18, 5).u32(1, 0x11223344)));
    c.push_back(make_case("MapChunk", MapChunkPacket{{"xyz"}}, Bytes(19, 4).text(1, "xyz")));
    c.push_back(make_case("PlayerLeft", PlayerLeft{5}, Bytes(20, 2).u8(1, 5)));
    c.push_back(make_case("IntelCapture", IntelCapture{6, 1}, Bytes(23, 3).u8(1, 6).u8(2, 1)));
    c.push_back(make_case("IntelPickup", IntelPickup{7}, Bytes(24, 2).u8(1, 7)));
    c.push_back(make_case("IntelDrop", IntelDrop{8, {1, 2, 3}}, Bytes(25, 14).u8(1, 8).f32x3(2, 1, 2, 3)));
    c.push_back(make_case("Restock", Restock{9}, Bytes(26, 2).u8(1, 9)));
    c.push_back(make_case("WeaponReload (server)", WeaponReload{10, 6, 48}, Bytes(28, 4).u8(1, 10).u8(2, 6).u8(3, 48)));
    // No fields at all: the packet is just its id byte.
    c.push_back(make_case("VersionRequest", VersionRequest{}, Bytes(33, 1)));
    return c;
}

// The trace names the packet in any failure, and EXPECT lets the remaining packets be checked.
// Comparing sizes first gives a short message before the long lists of bytes.
void check(const std::vector<Case>& cases) {
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.built.size(), k.expected.size());
        EXPECT_EQ(k.built, k.expected);
        EXPECT_EQ(k.reread, k.expected);
        EXPECT_EQ(k.reliable, k.expected_reliable);
    }
}

}  // namespace

TEST(Packets, ClientToServerLayouts) { check(client_packets()); }

TEST(Packets, ServerToClientLayouts) { check(server_packets()); }

TEST(Packets, NameFieldIsSixteenBytesWithATerminatorOnlyWhenShorter) {
    struct Case {
        std::string name, sent, read;
    };
    // Sixteen bytes are sent in each row. Fifteen letters leave room for one zero, sixteen leave
    // none, and the seventeenth letter is dropped, so that name does not survive the round trip.
    const Case cases[] = {
        {"", std::string(16, '\0'), ""},
        {"Deuce", std::string("Deuce") + std::string(11, '\0'), "Deuce"},
        {"fifteen_letters", std::string("fifteen_letters") + '\0', "fifteen_letters"},
        {"sixteen_letters!", "sixteen_letters!", "sixteen_letters!"},
        {"seventeen_letters", "seventeen_letter", "seventeen_letter"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> b = packet_bytes(CreatePlayer{1, 0, 0, {}, {k.name}});
        ASSERT_EQ(b.size(), 32u);
        // In this packet the name occupies offsets 16 to 31, so everything from 16 on is the name
        // field.
        EXPECT_EQ(std::string(b.begin() + 16, b.end()), k.sent);
        EXPECT_EQ(decode_packet<CreatePlayer>(b).name.value, k.read);
    }
}

TEST(Packets, TailTextIsTheRestOfThePacket) {
    // Unlike the fixed name field, tail text is not ended by a zero byte: the decoder keeps all
    // three bytes, and cutting is left to the code that uses the text.
    std::vector<uint8_t> b = {17, 3, 0, 'a', 0, 'b'};
    ChatMessage m = decode_packet<ChatMessage>(b);
    EXPECT_EQ(m.text.value, std::string("a\0b", 3));
    // The fixed fields use up all five bytes, so the text is empty and the last byte still belongs
    // to the revision.
    std::vector<uint8_t> none = {34, 'B', 0, 1, 2};
    VersionResponse r = decode_packet<VersionResponse>(none);
    EXPECT_EQ(r.client_id, 'B');
    EXPECT_EQ(r.revision, 2);
    EXPECT_EQ(r.os.value, "");
}

TEST(IdentityCheck, MismatchIsReportedWithTheHandlersWord) {
    TestServer ts;
    Player& p = ts.add_player({.id = 3});
    // A matching id returns true and must leave the log empty.
    EXPECT_TRUE(check_sent_id(ts.server, p, 3, id_word::SET_COLOR));
    EXPECT_EQ(ts.take_log(), "");
    // Each constant is paired with its literal wording, so a changed or swapped word fails here.
    // The spellings are not uniform: "Input" has a capital and "blockline" is one word.
    const std::pair<const char*, const char*> words[] = {
        {id_word::SET_COLOR, "set color"},
        {id_word::INPUT, "Input"},
        {id_word::MESSAGE, "message"},
        {id_word::WEAPON_INPUT, "weapon input"},
        {id_word::WEAPON_RELOAD, "weapon reload"},
        {id_word::SET_TOOL, "set tool"},
        {id_word::GRENADE, "grenade"},
        {id_word::CHANGE_TEAM, "change team"},
        {id_word::CHANGE_WEAPON, "change weapon"},
        {id_word::BLOCK_ACTION, "block action"},
        {id_word::BLOCK_LINE, "blockline"},
    };
    for (auto [word, text] : words) {
        SCOPED_TRACE(text);
        ts.clock->advance_s(1.0);  // each in a second of its own, within the warning budget
        EXPECT_FALSE(check_sent_id(ts.server, p, 200, word));
        std::string log = ts.take_log();
        // Only the end of the log is compared, which leaves open what comes before the colour
        // code.
        std::string tail =
            std::string("\e[0;33mWARNING: Assigned ID: 3 doesnt match sent ID: 200 in ") + text + " packet\e[0;37m\n";
        // Without this check a shorter log would make the unsigned subtraction below wrap around,
        // and substr would throw.
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    }
}
