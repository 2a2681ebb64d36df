// Request bodies stream through the proxy, plain and decrypted: large uploads
// arrive intact with the proxy's memory bounded, the rules still apply, and
// an origin that refuses a body early is heard while the client still sends.

#include <gtest/gtest.h>

#include "InterceptionFixture.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif
#else
constexpr bool underAddressSanitizer = false;
#endif

namespace {

HTTPHeader rule(const std::string& text, HeaderInjectionStage stage) {
    return HTTPHeader::make(Uuid::random(), "", "", text, stage, true, {});
}

ForwardRuleGroup forwardTo(const std::string& match, std::uint16_t port) {
    return ForwardRuleGroup::make(
        Uuid::random(), "Test", "",
        std::vector<ForwardRuleEntry>{
            {Uuid::random(), match, "http://127.0.0.1:" + std::to_string(port), "", ""}},
        true);
}

// One upload: through the plain proxy (an absolute-form target) or a
// decrypted connection, with a length or chunked.
struct Upload {
    bool decrypted;
    bool chunked;
    std::string name() const {
        return std::string(decrypted ? "decrypted" : "plain") + (chunked ? ", chunked" : ", with a length");
    }
};

constexpr std::uint64_t MiB = 1024 * 1024;

class StreamedBodiesTest : public InterceptionFixture {
protected:
    nlohmann::json upload(const Upload& upload, std::uint64_t size, const std::string& path = "/up") {
        const std::string host = "upload.example.com";
        if (upload.decrypted)
            return sendLargeBody(port_, "https://" + host + path, size, upload.chunked, host + ":443",
                                 world_->proxyRoot());
        return sendLargeBody(port_, "http://" + host + path, size, upload.chunked);
    }
};

}  // namespace

TEST_F(StreamedBodiesTest, LargeUploadsArriveWholeWithTheRulesAppliedAndMemoryBounded) {
    LargeBodyOrigin origin;
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {forwardTo("upload.example.com", origin.port())};
    configuration.additionalHeaders = {rule("X-Rule: on", HeaderInjectionStage::request),
                                       rule("X-Answer-Rule: on", HeaderInjectionStage::response)};
    startProxy(configuration);

    // Past any bound a collecting proxy had, and well past the memory bound
    // below.
    const std::uint64_t size = 300 * MiB;
    const Upload uploads[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& upload : uploads) {
        resetPeakResident();
        auto result = this->upload(upload, size);
        ASSERT_TRUE(result.is_object()) << upload.name();
        EXPECT_EQ(result["status"], 200) << upload.name();
        EXPECT_EQ(result["sent"], size) << upload.name();
        // The origin saw every byte, in order.
        EXPECT_EQ(result["body"], std::to_string(size) + " " + result["sha256"].get<std::string>())
            << upload.name();
        // The request rule reached the origin, the response rule the client,
        // and the forward rule took the request to the origin.
        EXPECT_EQ(result["headers"]["x-seen-rule"], "on") << upload.name();
        EXPECT_EQ(result["headers"]["x-answer-rule"], "on") << upload.name();
        // A fault check, not a measurement: a proxy that held the body
        // would pass this bound by far. Not under AddressSanitizer, whose
        // quarantine keeps up to 256 MiB of freed pieces resident.
        if (!underAddressSanitizer) {
            EXPECT_LT(peakResidentBytes(), 200 * MiB) << upload.name();
        }
    }
}

TEST_F(StreamedBodiesTest, AnOriginThatRefusesTheBodyEarlyIsHeardWhileTheClientStillSends) {
    LargeBodyOrigin origin(1024);
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {forwardTo("upload.example.com", origin.port())};
    startProxy(configuration);

    const Upload uploads[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& upload : uploads) {
        auto result = this->upload(upload, 64 * MiB, "/limited");
        ASSERT_TRUE(result.is_object()) << upload.name();
        EXPECT_EQ(result["status"], 413) << upload.name();
        EXPECT_EQ(result["body"], "too large\n") << upload.name();
        EXPECT_TRUE(result["answeredEarly"].get<bool>()) << upload.name();
        EXPECT_LT(result["sent"].get<std::uint64_t>(), 64 * MiB) << upload.name();
    }
    // The proxy serves on.
    LargeBodyOrigin other;
    auto small = sendLargeBody(port_, "http://127.0.0.1:" + std::to_string(other.port()) + "/", 1000, false);
    ASSERT_TRUE(small.is_object());
    EXPECT_EQ(small["status"], 200);
}
