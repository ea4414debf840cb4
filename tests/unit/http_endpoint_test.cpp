// The endpoint's answers over loopback, several on one kept-alive
// connection: each follows the snapshot in force and the picture it holds,
// however many requests came for the one before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http/endpoint.h"
#include "http_client.h"

namespace {

struct Reply {
    int status = 0;
    std::string etag;  // "-" when the reply has none
    std::string body;
};

// The replies to requests sent together on one connection, the last of
// which asks for it to be closed, split by their lengths.
std::vector<Reply> exchange(uint16_t port, const std::vector<std::string>& requests) {
    std::string wire;
    for (size_t i = 0; i < requests.size(); ++i)
        wire +=
            requests[i] + "Host: 127.0.0.1\r\n" + (i + 1 == requests.size() ? "Connection: close\r\n" : "") + "\r\n";
    const HttpReply first = http_exchange(port, wire);
    std::string in = first.head + "\r\n\r\n" + first.body;
    std::vector<Reply> out;
    while (out.size() < requests.size()) {
        const size_t head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        HttpReply r;
        r.head = in.substr(0, head_end);
        const bool head_only = requests[out.size()].starts_with("HEAD") || r.head.find(" 304 ") != std::string::npos;
        const size_t length =
            head_only ? 0 : std::strtoul(r.header("Content-Length").value_or("0").c_str(), nullptr, 10);
        out.push_back(Reply{std::atoi(r.head.c_str() + r.head.find(' ') + 1), r.header("ETag").value_or("-"),
                            in.substr(head_end + 4, length)});
        in.erase(0, head_end + 4 + length);
    }
    return out;
}

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\n" + extra;
}

std::shared_ptr<const MapPicture> picture(const std::string& bytes, uint64_t version) {
    auto p = std::make_shared<MapPicture>();
    p->png.assign(bytes.begin(), bytes.end());
    p->generation = 3;
    p->version = version;
    return p;
}

class HttpEndpointAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        port = free_tcp_port();
        ASSERT_NE(port, 0);
        std::string error;
        ASSERT_TRUE(endpoint.start(HttpAddress{0x7F000001, port}, box, error)) << error;
    }
    // A snapshot told apart from the others by its sequence and its count of connections.
    void publish(uint64_t sequence, std::shared_ptr<const MapPicture> shown) {
        auto s = std::make_shared<Snapshot>();
        s->sequence = sequence;
        s->counters.connects = sequence;
        s->picture = std::move(shown);
        box->publish(std::move(s));
    }

    std::shared_ptr<SnapshotBox> box = std::make_shared<SnapshotBox>();
    HttpEndpoint endpoint;
    uint16_t port = 0;
};

TEST_F(HttpEndpointAnswers, EachPageFollowsTheSnapshotInForce) {
    struct Case {
        const char* path;
        std::string (*mark)(uint64_t sequence);
    };
    const Case cases[] = {
        {"/", [](uint64_t n) { return "data-sequence=\"" + std::to_string(n) + "\""; }},
        {"/status.json", [](uint64_t n) { return "\"sequence\":" + std::to_string(n) + ","; }},
        {"/metrics", [](uint64_t n) { return "\ntessark_connections_total " + std::to_string(n) + "\n"; }},
    };
    ASSERT_EQ(exchange(port, {get("/")}).at(0).status, 503);  // nothing published yet
    for (uint64_t sequence : {1u, 2u, 7u}) {
        publish(sequence, nullptr);
        for (const Case& c : cases) {
            // The same answer three times over, HEAD's without its bytes.
            const std::vector<Reply> replies =
                exchange(port, {get(c.path), get(c.path), "HEAD " + std::string(c.path) + " HTTP/1.1\r\n"});
            ASSERT_EQ(replies.size(), 3u) << c.path;
            EXPECT_EQ(replies[0].status, 200) << c.path;
            EXPECT_NE(replies[0].body.find(c.mark(sequence)), std::string::npos) << c.path << " " << sequence;
            EXPECT_EQ(replies[1].body, replies[0].body) << c.path;
            EXPECT_EQ(replies[2].status, 200) << c.path;
            EXPECT_EQ(replies[2].body, "") << c.path;
        }
    }
    // The answers made for no snapshot in particular stay as they are; a
    // refused method ends the connection.
    const std::vector<Reply> refused =
        exchange(port, {get("/nothing"), get("/nothing"), "POST / HTTP/1.1\r\nContent-Length: 0\r\n"});
    ASSERT_EQ(refused.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(refused[i].status, 404);
        EXPECT_EQ(refused[i].body, "Not found\n");
    }
    EXPECT_EQ(refused[2].status, 405);
    EXPECT_EQ(refused[2].body, "Method not allowed\n");
}

TEST_F(HttpEndpointAnswers, ThePictureAndItsTagFollowThePictureDrawn) {
    publish(1, nullptr);
    EXPECT_EQ(exchange(port, {get("/map.png")}).at(0).status, 503);  // none drawn yet
    const auto one = picture("one", 1), two = picture("second", 2);
    const std::string tag_one = "\"3-1\"", tag_two = "\"3-2\"";
    const std::string if_one = "If-None-Match: " + tag_one + "\r\n";
    publish(2, one);
    struct Case {
        uint64_t sequence;
        std::shared_ptr<const MapPicture> shown;
        // Replies to: no tag, the first picture's tag, no tag again, the first picture's tag again.
        std::vector<Reply> expected;
    };
    const Case cases[] = {
        {2, one, {{200, tag_one, "one"}, {304, tag_one, ""}, {200, tag_one, "one"}, {304, tag_one, ""}}},
        // A new snapshot with the same picture keeps its tag.
        {3, one, {{200, tag_one, "one"}, {304, tag_one, ""}, {200, tag_one, "one"}, {304, tag_one, ""}}},
        {4,
         two,
         {{200, tag_two, "second"}, {200, tag_two, "second"}, {200, tag_two, "second"}, {200, tag_two, "second"}}},
    };
    for (const Case& c : cases) {
        publish(c.sequence, c.shown);
        const std::vector<Reply> replies =
            exchange(port, {get("/map.png"), get("/map.png", if_one), get("/map.png"), get("/map.png", if_one)});
        ASSERT_EQ(replies.size(), c.expected.size()) << c.sequence;
        for (size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].status, c.expected[i].status) << c.sequence << " #" << i;
            EXPECT_EQ(replies[i].etag, c.expected[i].etag) << c.sequence << " #" << i;
            EXPECT_EQ(replies[i].body, c.expected[i].body) << c.sequence << " #" << i;
        }
    }
    EXPECT_EQ(exchange(port, {get("/map.png", "If-None-Match: " + tag_two + "\r\n")}).at(0).status, 304);
}

}  // namespace
