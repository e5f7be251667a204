// Messages of 1 MB and 16 MB of UTF-16 through both paths: held during key
// agreement and sealed by the flush, sealed directly by the outgoing path,
// and opened by the incoming path; and a 16 MB key offer. The length limits
// themselves are checked in length_limits_test.cpp.
#include <string>

#include "fixture.h"

namespace cvtest {
namespace {

constexpr size_t kOneMegabyte = 512 * 1024;        // UTF-16 units
constexpr size_t kSixteenMegabytes = 8 * 1024 * 1024;

// A text of exactly `units` UTF-16 units: Polish letters, spaces and
// surrogate pairs, never a zero unit.
std::u16string textOf(size_t units) {
    static const std::u16string kPiece = u"Zażółć gęślą jaźń 🔐 ";
    std::u16string text;
    text.reserve(units + kPiece.size());
    while (text.size() < units) text += kPiece;
    text.resize(units);
    if (text.back() >= 0xD800 && text.back() < 0xDC00) text.back() = u'.';  // no lone high surrogate at the end
    return text;
}

// Length of the envelope of a field of n units: "B64-" and the Base64 of the
// field's units and terminator padded to 16 bytes.
size_t envelopeLength(size_t units) {
    const size_t block = ((units + 1) * 2 + 15) / 16 * 16;
    return 4 + (block + 2) / 3 * 4;
}

using LargeMessages = TwoUsers;

TEST_F(LargeMessages, HeldFlushedAndDirectlySealedMessagesArriveWhole) {
    const std::u16string big = textOf(kSixteenMegabytes);
    const std::u16string medium = textOf(kOneMegabyte);

    toggleEncryption(alice, bobAtAlice());
    Message held = alice.makeMessage(bobAtAlice(), "", nullptr, CV_MSG_OUTGOING | CV_MSG_CHAT);
    held.text = big;
    held.subject = medium;
    ASSERT_TRUE(alice.userSend(held).taken);
    ASSERT_TRUE(link->deliverNext(Direction::aToB));  // alice's offer
    ASSERT_TRUE(link->deliverNext(Direction::bToA));  // bob's answer: alice's flush seals both fields
    ASSERT_EQ(link->pending(Direction::aToB), 1u);
    const Message& sealed = link->queue(Direction::aToB).front().message;
    EXPECT_EQ(sealed.text->size(), envelopeLength(big.size()));
    EXPECT_EQ(sealed.subject->size(), envelopeLength(medium.size()));
    ASSERT_TRUE(link->deliverNext(Direction::aToB));
    const auto atBob = transcriptWithoutCodes(bob, aliceAtBob());
    ASSERT_EQ(atBob.size(), 1u);
    EXPECT_TRUE(atBob[0].text == big) << "16 MB text shown with " << atBob[0].text->size() << " units";
    EXPECT_TRUE(atBob[0].subject == medium) << "1 MB subject shown with " << atBob[0].subject->size() << " units";
    const auto echo = transcriptWithoutCodes(alice, bobAtAlice());
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_TRUE(echo[0].text == big) << "the sender's echo is opened again";

    // Bob holds the key and has his offer out: his reply is sealed directly.
    Message reply = bob.makeMessage(aliceAtBob(), "", nullptr, CV_MSG_OUTGOING | CV_MSG_CHAT);
    reply.text = big;
    ASSERT_TRUE(bob.userSend(reply).taken);
    ASSERT_EQ(link->pending(Direction::bToA), 1u);
    EXPECT_EQ(link->queue(Direction::bToA).front().message.text->size(), envelopeLength(big.size()));
    ASSERT_TRUE(link->deliverNext(Direction::bToA));
    const auto atAlice = transcriptWithoutCodes(alice, bobAtAlice());
    ASSERT_EQ(atAlice.size(), 2u);
    EXPECT_TRUE(atAlice[1].text == big);
    EXPECT_TRUE(alice.log().empty() && bob.log().empty()) << "nothing to report";
}

TEST_F(LargeMessages, SixteenMegabyteOfferIsLoggedWithItsSizeAndAnswered) {
    const std::string offer = "DH1-" + std::string(2 * kSixteenMegabytes, 'A');
    EXPECT_TRUE(bob.receive(aliceAtBob(), offer).taken);
    EXPECT_TRUE(logged(bob, "Malformed packet received, wrong key size (" + std::to_string(kSixteenMegabytes) + ")"));
    ASSERT_EQ(link->pending(Direction::bToA), 1u);
    EXPECT_EQ(link->queue(Direction::bToA).front().message.text->size(), 260u) << "answered with an offer";
}

} // namespace
} // namespace cvtest
