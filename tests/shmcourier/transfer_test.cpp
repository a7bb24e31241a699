// Messages through the ring, the shared string and the reset counter; how the
// operations treat invalid ids and corrupted segments.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "peer_process.h"
#include "peer_protocol.h"
#include "shmcourier.h"
#include "shmcourier_internal.h"

namespace {

constexpr int kWritepos = 0;
constexpr int kReadoffset = 8;
constexpr int kResetcounter = 12;
constexpr int kState = 16;
constexpr int kRing = 17;
constexpr int kRingLast = 1000015;
constexpr int kRingSize = 999999;
constexpr int kMapLength = 2000101;

// A text result of the library, released with free().
std::string take(char* text) {
    std::unique_ptr<char, decltype(&free)> owned(text, &free);
    return std::string(text);
}

std::string readText(int id, int privatecursor) {
    return take(shmcourier_readmmap(id, privatecursor));
}

int newQueue(int lockflag = 1) {
    return shmcourier_createmmap(uniqueQueue("transfer").c_str(), "rw-------", lockflag);
}

void setField(int id, int offset, int32_t value) {
    shmcourier_store32(segmentOf(id), offset, value);
}

std::vector<char> mapping(int id) {
    return std::vector<char>(segmentOf(id), segmentOf(id) + kMapLength);
}

std::string letters(size_t length, unsigned seed) {
    std::string text(length, 'a');
    for (size_t i = 0; i < length; i++) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
}

class ShmcourierTransferKinds : public testing::TestWithParam<int> {
protected:
    void SetUp() override { REQUIRE_ISOLATION(); }
    std::string creatorTag() const { return "transfercreator" + std::to_string(GetParam()); }
};

}  // namespace

TEST_P(ShmcourierTransferKinds, HelloWorldFraming) {
    Peer creator(creatorTag());
    ASSERT_EQ(0, creator.create("frames", GetParam()));
    Peer writer("writer");
    ASSERT_EQ(0, writer.connect(creatorTag(), "frames"));
    EXPECT_EQ(0, writer.write(0, "hello"));
    EXPECT_EQ(0, writer.write(0, "world"));
    int id = shmcourier_connectmmap(creatorTag().c_str(), "frames");
    ASSERT_GE(id, 0);
    EXPECT_EQ(29, field32(id, kWritepos));
    EXPECT_EQ("hello world ", readText(id, 0));
    EXPECT_EQ(12, field32(id, kReadoffset));
    EXPECT_EQ("", readText(id, 0));
    EXPECT_EQ(12, creator.peek(0, kReadoffset, 4)) << "the creator sees the same cursor";
}

TEST_P(ShmcourierTransferKinds, SharedCursorReadersDivideTheText) {
    Peer creator(creatorTag());
    ASSERT_EQ(0, creator.create("divided", GetParam()));
    Peer first("reader"), second("reader");
    ASSERT_EQ(0, first.connect(creatorTag(), "divided"));
    ASSERT_EQ(0, second.connect(creatorTag(), "divided"));
    ASSERT_EQ(0, creator.write(0, "one"));
    EXPECT_EQ("one ", first.read(0, 0));
    ASSERT_EQ(0, creator.write(0, "two"));
    ASSERT_EQ(0, creator.write(0, "three"));
    EXPECT_EQ("two three ", second.read(0, 0));
    EXPECT_EQ("", first.read(0, 0));
    ASSERT_EQ(0, creator.write(0, "four"));
    EXPECT_EQ("four ", first.read(0, 0));
    EXPECT_EQ("", second.read(0, 0));
}

// A private cursor reads independently of the shared one, turns the state to
// 33 and so switches the writers' overflow check off until the next start.
TEST_P(ShmcourierTransferKinds, PrivateCursorReadSwitchesTheOverflowCheckOff) {
    Peer creator(creatorTag());
    ASSERT_EQ(0, creator.create("private", GetParam()));
    ASSERT_EQ(0, creator.write(0, "first"));
    ASSERT_EQ(0, creator.write(0, "second"));
    Peer reader("privatereader");
    ASSERT_EQ(0, reader.connect(creatorTag(), "private"));
    EXPECT_EQ("first second ", reader.read(0, 1));
    EXPECT_EQ(33, creator.peek(0, kState, 1));
    EXPECT_EQ(0, creator.peek(0, kReadoffset, 4)) << "the shared cursor stays";
    EXPECT_EQ("", reader.read(0, 1));
    Peer sharedReader("sharedreader");  // its start turns the state back to 23
    ASSERT_EQ(0, sharedReader.connect(creatorTag(), "private"));
    EXPECT_EQ(23, creator.peek(0, kState, 1));
    EXPECT_EQ("first second ", sharedReader.read(0, 0));

    // The shared cursor 5 bytes ahead of the write position: a 9-character
    // message overruns it.
    long long writepos = creator.peek(0, kWritepos, 4);
    creator.poke(0, kReadoffset, 4, writepos - kRing + 5);
    EXPECT_EQ(-1, creator.write(0, "overrun-1"));
    EXPECT_EQ("", reader.read(0, 1));
    EXPECT_EQ(0, creator.write(0, "overrun-2")) << "stored while a private cursor has read";
    Peer starter("starter");
    ASSERT_EQ(0, starter.connect(creatorTag(), "private"));
    creator.poke(0, kReadoffset, 4, creator.peek(0, kWritepos, 4) - kRing + 5);
    EXPECT_EQ(-1, creator.write(0, "overrun-3")) << "checked again after a start";
}

INSTANTIATE_TEST_SUITE_P(, ShmcourierTransferKinds, testing::Values(1, 0), lockKindName);

TEST(ShmcourierTransfer, OverflowCheckBoundary) {
    struct Case {
        size_t length;
        int result;
    } cases[] = {{1, 0}, {8, 0}, {9, -1}, {10, -1}, {5000, -1}};
    for (const Case& c : cases) {
        int id = newQueue();
        ASSERT_EQ(0, shmcourier_writemmap(id, "start"));
        setField(id, kReadoffset, (field32(id, kWritepos) - kRing) + 10);
        std::vector<char> before = mapping(id);
        EXPECT_EQ(c.result, shmcourier_writemmap(id, letters(c.length, 1).c_str()))
            << c.length << " characters";
        if (c.result == -1) {
            EXPECT_TRUE(before == mapping(id)) << "a refused message changed the segment";
        } else {
            EXPECT_EQ(23 + static_cast<int>(c.length) + 1, field32(id, kWritepos));
        }
    }
}

// With no shared-cursor reader (cursor 0) the writer goes round the ring
// freely; a reader that read and then stays at 500,000 stops the writer of
// 99-character messages at the 10,000th message, until it reads again.
TEST(ShmcourierTransfer, RefusalsBeginWhenTheReaderFallsARingBehind) {
    int id = newQueue();
    std::string message = letters(99, 3);
    for (int i = 0; i < 12000; i++) {
        ASSERT_EQ(0, shmcourier_writemmap(id, message.c_str()))
            << "message " << i << " without a reader";
    }
    EXPECT_GE(shmcourier_getresetcounter(id), 1);
    setField(id, kWritepos, kRing + 500000);
    setField(id, kReadoffset, 500000);
    int firstRefused = -1;
    for (int i = 0; i < 10010 && firstRefused < 0; i++) {
        if (shmcourier_writemmap(id, message.c_str()) != 0) firstRefused = i;
    }
    EXPECT_EQ(9999, firstRefused) << "index of the first refused message";
    for (int i = 0; i < 5; i++) EXPECT_EQ(-1, shmcourier_writemmap(id, message.c_str()));
    std::string text = readText(id, 0);
    EXPECT_EQ(9999u * 100u, text.size());
    EXPECT_EQ(message + " " + message + " ", text.substr(0, 200));
    EXPECT_EQ(0, shmcourier_writemmap(id, message.c_str())) << "after the reader caught up";
}

TEST(ShmcourierTransfer, WrapAroundTheRingEnd) {
    int id = newQueue();
    char* segment = segmentOf(id);
    // The reader has read up to the write position near the end.
    setField(id, kWritepos, kRingLast - 2);
    setField(id, kReadoffset, kRingSize - 3);
    ASSERT_EQ(0, shmcourier_writemmap(id, "abcdef"));
    EXPECT_EQ("abc", std::string(segment + kRingLast - 2, 3));
    EXPECT_EQ("def ", std::string(segment + kRing, 4));
    EXPECT_EQ(kRing + 4, field32(id, kWritepos));
    EXPECT_EQ(1, field32(id, kResetcounter));
    segment[kRing + 1] = 0;  // zero bytes of a wrapped stretch arrive as blanks
    EXPECT_EQ("abcd f ", readText(id, 0));
    EXPECT_EQ(4, field32(id, kReadoffset));

    // The blank on the ring's last byte.
    setField(id, kWritepos, kRingLast - 5);
    setField(id, kReadoffset, kRingSize - 6);
    ASSERT_EQ(0, shmcourier_writemmap(id, "abcde"));
    EXPECT_EQ(kRing, field32(id, kWritepos));
    EXPECT_EQ(2, field32(id, kResetcounter));
    EXPECT_EQ(23, field8(id, kState));
    shmcourier_instance.readpos[id] = kRingSize - 6;
    EXPECT_EQ("abcde ", readText(id, 1)) << "a private cursor reads up to the start";
}

// Zero bytes in the ring reach the reader as they are while the unread
// stretch lies before the ring's end, and as blanks when it goes round the end.
TEST(ShmcourierTransfer, ZeroBytesBecomeBlanksOnlyAcrossTheRingEnd) {
    struct Case {
        const char* name;
        int start;  // relative position of the cursors and of the message
        int privatecursor;
        bool wraps;
    } cases[] = {
        {"shared cursor, before the end", 100, 0, false},
        {"private cursor, before the end", 100, 1, false},
        {"shared cursor, round the end", kRingSize - 3, 0, true},
        {"private cursor, round the end", kRingSize - 3, 1, true},
    };
    for (const Case& c : cases) {
        int id = newQueue();
        setField(id, kWritepos, kRing + c.start);
        setField(id, kReadoffset, c.start);
        shmcourier_instance.readpos[id] = c.start;
        ASSERT_EQ(0, shmcourier_writemmap(id, "abcdefgh")) << c.name;
        segmentOf(id)[kRing + (c.start + 2) % kRingSize] = 0;  // in place of the c
        char* text = shmcourier_readmmap(id, c.privatecursor);
        std::string expected = c.wraps ? "ab defgh " : std::string("ab\0defgh ", 9);
        EXPECT_EQ(expected, std::string(text, 9)) << c.name;
        EXPECT_EQ(0, text[9]) << c.name;
        free(text);
    }
}

// Where the last message of a burst ends decides where a shared-cursor read
// ends: on the ring's last byte the cursor cannot follow to 0 (that would tell
// writers that nobody reads), yet the read still delivers every message with
// its blank. The message starts at relative position 999,993 with a cursor
// level with the writer.
TEST(ShmcourierTransfer, ReadDeliversEveryMessageWhereverItEnds) {
    struct Case {
        const char* name;
        const char* text;
        int writepos;    // after the message
        int readoffset;  // after the read
        char lastByte;   // the ring's last byte after the read: 0 marks a delivered blank
    } cases[] = {
        {"blank before the last byte", "abcd", kRingLast, kRingSize - 1, 0 /* not written */},
        {"blank on the last byte", "abcde", kRing, kRingSize - 1, 0},
        {"blank after the end", "abcdef", kRing + 1, 1, 'f'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int id = newQueue();
        char* segment = segmentOf(id);
        setField(id, kWritepos, kRingLast - 5);
        setField(id, kReadoffset, kRingSize - 6);
        ASSERT_EQ(0, shmcourier_writemmap(id, c.text));
        ASSERT_EQ(c.writepos, field32(id, kWritepos));
        EXPECT_EQ(std::string(c.text) + " ", readText(id, 0)) << "the whole message at once";
        EXPECT_EQ(c.readoffset, field32(id, kReadoffset));
        EXPECT_EQ(c.lastByte, segment[kRingLast]);
        EXPECT_EQ("", readText(id, 0)) << "nothing is delivered twice";
        EXPECT_EQ(c.readoffset, field32(id, kReadoffset));
        ASSERT_EQ(0, shmcourier_writemmap(id, "next"));
        EXPECT_EQ("next ", readText(id, 0)) << "the following message alone";
        // A private cursor that had not read the marked byte gets its blank.
        shmcourier_instance.readpos[id] = kRingSize - 6;
        EXPECT_EQ(std::string(c.text) + " next ", readText(id, 1));
    }
}

// While the cursor stands on the marked byte, writers stop short of it, and a
// ring's worth of messages arrives once, intact; a reader that does not know
// the mark (it reads like a private cursor from the shared one) receives the
// mark once more as a blank.
TEST(ShmcourierTransfer, MarkedLastByteKeepsWritersBackAndReadsAsABlank) {
    int id = newQueue();
    setField(id, kWritepos, kRingLast - 5);
    setField(id, kReadoffset, kRingSize - 6);
    ASSERT_EQ(0, shmcourier_writemmap(id, "abcde"));  // its blank on the last byte
    ASSERT_EQ("abcde ", readText(id, 0));
    ASSERT_EQ(kRingSize - 1, field32(id, kReadoffset));

    std::string message = letters(99, 7);
    int stored = 0;
    while (stored < 20000 && shmcourier_writemmap(id, message.c_str()) == 0) stored++;
    EXPECT_EQ(9999, stored) << "messages stored before the first refusal";
    EXPECT_EQ(0, segmentOf(id)[kRingLast]) << "the mark was overwritten";
    std::string expected;
    for (int i = 0; i < stored; i++) expected += message + " ";
    shmcourier_instance.readpos[id] = kRingSize - 1;
    std::string unaware = readText(id, 1);
    EXPECT_EQ(expected.size() + 1, unaware.size());
    EXPECT_TRUE(" " + expected == unaware) << "a reader unaware of the mark";
    shmcourier_store8(segmentOf(id), kState, 23);  // undo the private read's switch
    std::string text = readText(id, 0);
    EXPECT_EQ(expected.size(), text.size());
    EXPECT_TRUE(expected == text) << "the text the reader had not read was overwritten";
    EXPECT_EQ(0, shmcourier_writemmap(id, message.c_str())) << "after the reader caught up";
}

// A 20-character message from relative position 999,990 goes round the end:
// it covers relative positions 999,990 to 999,998 and 0 to 11 and leaves the
// write position at 12. It is refused when that would overwrite what the
// shared cursor has not read, or put the write position on the cursor.
TEST(ShmcourierTransfer, WrappingMessageRespectsTheSharedCursor) {
    struct Case {
        const char* name;
        int cursor;
        int state;
        int result;
    } cases[] = {
        {"no shared-cursor reader yet", 0, 23, 0},
        {"reader caught up", 999990, 23, 0},
        {"unread text before the end", 999995, 23, -1},
        {"unread text after the start", 5, 23, -1},
        {"cursor where the message would end", 12, 23, -1},
        {"cursor just past the message", 13, 23, 0},
        {"private cursor has read", 5, 33, 0},
    };
    for (const Case& c : cases) {
        int id = newQueue();
        setField(id, kWritepos, kRing + 999990);
        setField(id, kReadoffset, c.cursor);
        shmcourier_store8(segmentOf(id), kState, static_cast<unsigned char>(c.state));
        std::vector<char> before = mapping(id);
        EXPECT_EQ(c.result, shmcourier_writemmap(id, letters(20, 5).c_str())) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(kRing + 12, field32(id, kWritepos)) << c.name;
            EXPECT_EQ(1, field32(id, kResetcounter)) << c.name;
        } else {
            EXPECT_TRUE(before == mapping(id))
                << c.name << ": a refused message changed the segment";
        }
    }
}

TEST(ShmcourierTransfer, MessageThatCannotFitIsRefused) {
    struct Case {
        size_t length;
        int result;
    } cases[] = {{999997, 0}, {999998, -1}, {999999, -1}, {1200000, -1}};
    for (const Case& c : cases) {
        int id = newQueue();
        std::vector<char> before = mapping(id);
        std::string text(c.length, 'm');
        EXPECT_EQ(c.result, shmcourier_writemmap(id, text.c_str())) << c.length << " characters";
        if (c.result == -1) {
            EXPECT_TRUE(before == mapping(id))
                << c.length << ": a refused message changed the segment";
            continue;
        }
        EXPECT_EQ(kRingLast, field32(id, kWritepos));
        EXPECT_EQ(0, field32(id, kResetcounter));
        shmcourier_instance.readpos[id] = 0;
        EXPECT_EQ(text + " ", readText(id, 1));
    }
}

TEST(ShmcourierTransfer, SharedStringBetweenProcesses) {
    REQUIRE_ISOLATION();
    Peer creator("stringcreator");
    ASSERT_EQ(0, creator.create("strings", 1));
    int id = shmcourier_connectmmap("stringcreator", "strings");
    ASSERT_GE(id, 0);
    EXPECT_EQ(0, creator.callNumber("sharedstring 0 " + std::string("616263")));  // abc
    EXPECT_EQ("abc", take(shmcourier_getsharedstring(id)));
    EXPECT_EQ(0, shmcourier_writesharedstring(id, "from the test"));
    EXPECT_EQ("text " + peer::toHex("from the test"), creator.call("getsharedstring 0"));
    EXPECT_EQ(0, shmcourier_writesharedstring(id, "ab"));
    EXPECT_EQ("text " + peer::toHex("ab"), creator.call("getsharedstring 0"))
        << "the zero is stored too";
}

TEST(ShmcourierTransfer, SharedStringIsCutToTheArea) {
    int id = newQueue();
    std::string longText = letters(1200000, 9);
    EXPECT_EQ(0, shmcourier_writesharedstring(id, longText.c_str()));
    EXPECT_EQ(0, std::memcmp(segmentOf(id) + 1000099, longText.data(), 999999));
    EXPECT_EQ(0, segmentOf(id)[2000098]) << "nothing stored past the area";
    char* fetched = shmcourier_getsharedstring(id);
    EXPECT_EQ(longText.substr(0, 999999), std::string(fetched));
    free(fetched);
    EXPECT_EQ(0, shmcourier_writesharedstring(id, "abc"));
    EXPECT_EQ("abc", take(shmcourier_getsharedstring(id))) << "up to the first zero byte";
}

TEST(ShmcourierTransfer, SharedStringWithSize) {
    struct Case {
        int size;
        size_t stored;  // bytes taken from the source
    } cases[] = {{3, 4}, {0, 1}, {-5, 1}, {999998, 999999}, {999999, 999999}, {2000000, 999999}};
    std::string source = letters(2000001, 4);
    const std::string filler(999999, 'Z');
    for (const Case& c : cases) {
        int id = newQueue();
        ASSERT_EQ(0, shmcourier_writesharedstring_withsize(id, filler.c_str(), 999998));
        EXPECT_EQ(0, shmcourier_writesharedstring_withsize(id, source.c_str(), c.size));
        const char* area = segmentOf(id) + 1000099;
        EXPECT_EQ(0, std::memcmp(area, source.data(), c.stored)) << "size " << c.size;
        EXPECT_EQ(c.stored < 999999 ? 'Z' : 0, area[c.stored])
            << "size " << c.size << ": stored past the bytes";
        char* fetched = shmcourier_getsharedstring_withsize(id, c.size);
        EXPECT_EQ(0, std::memcmp(fetched, source.data(), c.stored)) << "size " << c.size;
        EXPECT_EQ(0, fetched[c.stored]) << "size " << c.size << ": fetched past the bytes";
        free(fetched);
    }
    int id = newQueue();
    ASSERT_EQ(0, shmcourier_writesharedstring_withsize(id, "abcd", 3));
    EXPECT_EQ("abcd", std::string(take(shmcourier_getsharedstring_withsize(id, 3))));
}

TEST(ShmcourierTransfer, ResetCounter) {
    int id = newQueue();
    EXPECT_EQ(0, shmcourier_getresetcounter(id));
    shmcourier_addresetcounter(id);
    shmcourier_addresetcounter(id);
    EXPECT_EQ(2, shmcourier_getresetcounter(id));
    setField(id, kResetcounter, INT_MAX);
    shmcourier_addresetcounter(id);
    EXPECT_EQ(INT_MIN, shmcourier_getresetcounter(id)) << "the counter wraps";
}

TEST(ShmcourierTransfer, InvalidIdEndsTheProcess) {
    struct Case {
        const char* name;
        std::function<void(int)> call;  // given a map id of this process
        const char* message;
    } cases[] = {
        {"write", [](int id) { shmcourier_writemmap(id, "x"); }, "Invalid mmap id on write"},
        {"read", [](int id) { free(shmcourier_readmmap(id, 0)); }, "Invalid mmap id on read"},
        {"private read", [](int id) { free(shmcourier_readmmap(id, 1)); },
         "Invalid mmap id on read"},
        {"writesharedstring", [](int id) { shmcourier_writesharedstring(id, "x"); },
         "Invalid mmap id on write"},
        {"writesharedstring_withsize",
         [](int id) { shmcourier_writesharedstring_withsize(id, "x", 0); },
         "Invalid mmap id on write"},
        {"getsharedstring", [](int id) { free(shmcourier_getsharedstring(id)); },
         "Invalid mmap id on read"},
        {"getsharedstring_withsize",
         [](int id) { free(shmcourier_getsharedstring_withsize(id, 0)); },
         "Invalid mmap id on read"},
        {"addresetcounter", [](int id) { shmcourier_addresetcounter(id); },
         "Invalid mmap id on write"},
        {"getresetcounter", [](int id) { shmcourier_getresetcounter(id); },
         "Invalid mmap id on read"},
    };
    int id = newQueue();
    ASSERT_GE(id, 0);
    for (const Case& c : cases) {
        std::string pattern = std::string("^") + c.message + ": ";
        EXPECT_EXIT(c.call(-1), testing::ExitedWithCode(1), pattern) << c.name << " with -1";
        EXPECT_EXIT(c.call(shmcourier_instance.mapcount), testing::ExitedWithCode(1), pattern)
            << c.name << " with mapcount";
        // A slot that was handed out but whose start failed has no segment.
        EXPECT_EXIT(
            {
                int failed = shmcourier_instance.mapcount++;
                c.call(failed);
            },
            testing::ExitedWithCode(1), pattern)
            << c.name << " with a slot without a segment";
    }
}

// Out-of-range positions written into a live segment by another process:
// the operations refuse to touch anything outside the ring.
TEST(ShmcourierTransfer, CorruptedHeaderFromAnotherProcess) {
    REQUIRE_ISOLATION();
    Peer creator("corruptcreator");
    ASSERT_EQ(0, creator.create("corrupt", 1));
    Peer corrupter("corrupter");
    ASSERT_EQ(0, corrupter.connect("corruptcreator", "corrupt"));
    int id = shmcourier_connectmmap("corruptcreator", "corrupt");
    ASSERT_GE(id, 0);
    ASSERT_EQ(0, shmcourier_writemmap(id, "valid"));
    struct Case {
        int offset;
        long long value;
        bool privateReadWorks;
    } cases[] = {
        {kWritepos, 5, false},
        {kWritepos, 16, false},
        {kWritepos, kRingLast + 1, false},
        {kWritepos, 2000000, false},
        {kWritepos, -1, false},
        {kWritepos, INT_MIN, false},
        {kReadoffset, -1, true},
        {kReadoffset, kRingSize, true},
        {kReadoffset, 1 << 30, true},
        {kReadoffset, INT_MIN, true},
    };
    for (const Case& c : cases) {
        std::string name =
            (c.offset == kWritepos ? "writepos " : "readoffset ") + std::to_string(c.value);
        long long saved = corrupter.peek(0, c.offset, 4);
        corrupter.poke(0, c.offset, 4, c.value);
        std::vector<char> before = mapping(id);
        EXPECT_EQ(-1, shmcourier_writemmap(id, "never")) << name;
        EXPECT_EQ("", readText(id, 0)) << name;
        shmcourier_instance.readpos[id] = 0;
        EXPECT_EQ(c.privateReadWorks ? "valid " : "", readText(id, 1)) << name;
        before[kState] = 33;  // the private read's mark
        EXPECT_TRUE(before == mapping(id)) << name << ": the segment changed";
        corrupter.poke(0, c.offset, 4, saved);
        corrupter.poke(0, kState, 1, 23);
        EXPECT_EQ(0, shmcourier_writemmap(id, "again")) << name << " repaired";
        EXPECT_EQ("valid again ", readText(id, 0)) << name << " repaired";
        shmcourier_store32(segmentOf(id), kWritepos, kRing + 6);  // back to just after "valid "
        setField(id, kReadoffset, 0);
    }
}

// Another process of the user shrinks the segment file and lets it grow again
// (here: zeroes it in place, which the mappings see the same way): the pages
// read as zeros, a lock word of 0 reads as held, and a taker
// would wait forever. Every operation fails at once instead, in the creator
// and in a connected reader, with either lock, a taker already waiting for a
// held lock gives up, and no new connect attaches to the zeroed segment.
TEST_P(ShmcourierTransferKinds, SegmentFileShrunkAndGrownAgainFailsInsteadOfHanging) {
    REQUIRE_ISOLATION();
    const int kTimeout = 20;  // a hang fails the test instead of blocking it
    Peer creator(creatorTag());
    ASSERT_EQ(0, creator.create("regrown", GetParam()));
    Peer reader("regrownreader");
    ASSERT_EQ(0, reader.connect(creatorTag(), "regrown"));
    ASSERT_EQ(0, creator.write(0, "before"));
    ASSERT_EQ("held", reader.call("hold 0"));
    Peer waiter("regrownwaiter");
    ASSERT_EQ(0, waiter.connect(creatorTag(), "regrown"));
    waiter.send("write 0 " + peer::toHex("waiting"));
    EXPECT_FALSE(waiter.replies(200)) << "the write waits for the held lock";

    ASSERT_EQ(0, creator.callNumber("zero 0"));
    EXPECT_EQ(0, creator.peek(0, kState, 1));

    // A file lock is released by its holder as ever; the futex waiter has
    // nobody to wake it and notices by itself.
    if (GetParam() == 1) {
        ASSERT_EQ("ok", reader.call("release 0"));
    }
    ASSERT_EQ("rc -1", waiter.reply(kTimeout)) << "the waiting write gives up";
    if (GetParam() != 1) {
        ASSERT_EQ("ok", reader.call("release 0"));
    }
    for (Peer* peer : {&creator, &reader, &waiter}) {
        SCOPED_TRACE(peer == &creator ? "creator" : peer == &reader ? "reader" : "waiter");
        ASSERT_EQ("rc -1", peer->call("write 0 " + peer::toHex("after"), kTimeout));
        EXPECT_EQ("", peer->read(0, 0));
        EXPECT_EQ("", peer->read(0, 1));
        EXPECT_EQ("text ", peer->call("getsharedstring 0", kTimeout));
    }
    EXPECT_EQ(0, creator.peek(0, kState, 1)) << "no operation restarted the segment";
    Peer late("regrownlate");
    EXPECT_EQ(-1, late.connect(creatorTag(), "regrown"));
}

// Random header values, as a faulty or hostile process could leave them:
// every operation stays inside the ring and the shared-string area, and what
// is stored can be read back.
TEST(ShmcourierTransfer, FuzzHeaderValues) {
    const unsigned seed = 20240917;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](std::initializer_list<long long> choices) {
        std::vector<long long> v(choices);
        return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(random)];
    };
    auto any = [&] { return static_cast<long long>(static_cast<int32_t>(random())); };
    auto in = [&](long long low, long long high) {
        return std::uniform_int_distribution<long long>(low, high)(random);
    };
    int id = newQueue();
    char* segment = segmentOf(id);
    const std::vector<char> trailer(segment + 1000016, segment + 1000099);
    const std::string pool = letters(1000000 + 26, 0);
    std::vector<char> before(kMapLength);
#if defined(__SANITIZE_ADDRESS__)
    const int iterations = 1500;  // each read's megabyte is costly under the sanitizer
#else
    const int iterations = 4000;
#endif
    for (int i = 0; i < iterations; i++) {
        std::string step = "iteration " + std::to_string(i);
        int32_t writepos =
            static_cast<int32_t>(pick({0, 16, 17, 18, in(17, kRingLast), in(17, kRingLast),
                                       kRingLast, kRingLast + 1, any()}));
        int32_t cursor =
            static_cast<int32_t>(pick({0, 1, in(0, kRingSize - 1), in(0, kRingSize - 1),
                                       kRingSize - 1, kRingSize, -1, any()}));
        unsigned char state = static_cast<unsigned char>(pick({23, 23, 33, in(0, 255)}));
        setField(id, kWritepos, writepos);
        setField(id, kReadoffset, cursor);
        setField(id, kResetcounter, static_cast<int32_t>(pick({0, INT_MAX, any()})));
        shmcourier_store8(segment, kState, state);
        segment[1000057] = static_cast<char>(pick({'A', 'B', in(0, 255)}));
        std::vector<char> trailerNow(segment + 1000016, segment + 1000099);
        bool validHeader = (writepos == 0 || (writepos >= kRing && writepos <= kRingLast)) &&
                           cursor >= 0 && cursor < kRingSize;
        int operation = static_cast<int>(in(0, 4));
        if (operation <= 1) {
            size_t length =
                static_cast<size_t>(pick({0, 1, in(2, 3000), in(2, 3000), 999997, 999998}));
            std::string text = pool.substr(static_cast<size_t>(i % 26), length);
            std::memcpy(before.data(), segment, kMapLength);
            int rc = shmcourier_writemmap(id, text.c_str());
            if (!validHeader || length >= 999998) {
                ASSERT_EQ(-1, rc) << step;
            }
            if (rc != 0) {
                ASSERT_EQ(0, std::memcmp(before.data(), segment, kMapLength))
                    << step << ": a refused write changed the segment";
            } else {
                int32_t after = field32(id, kWritepos);
                ASSERT_TRUE(after >= kRing && after <= kRingLast) << step << ": writepos " << after;
                shmcourier_instance.readpos[id] = writepos == 0 ? 0 : writepos - kRing;
                ASSERT_EQ(text + " ", readText(id, 1)) << step << ": the stored message";
            }
        } else if (operation <= 3) {
            shmcourier_instance.readpos[id] =
                static_cast<int32_t>(pick({0, in(0, kRingSize - 1), -3, kRingSize}));
            char* text = shmcourier_readmmap(id, operation == 3);
            size_t length = std::strlen(text);
            ASSERT_LE(length, static_cast<size_t>(kRingSize)) << step;
            ASSERT_EQ(0, text[1000098]) << step;
            free(text);
            if (!validHeader && operation == 2) {
                ASSERT_EQ(0u, length) << step;
            }
            int32_t readoffset = field32(id, kReadoffset);
            ASSERT_TRUE(readoffset == cursor || (readoffset >= 0 && readoffset < kRingSize))
                << step;
        } else {
            std::string text = letters(static_cast<size_t>(in(0, 2000)), static_cast<unsigned>(i));
            ASSERT_EQ(0, shmcourier_writesharedstring_withsize(id, text.c_str(),
                                                               static_cast<int>(text.size())));
            // A segment that is not started (state neither 23 nor 33) is
            // left alone by every operation.
            const bool started = state == 23 || state == 33;
            ASSERT_EQ(started ? text : "", take(shmcourier_getsharedstring_withsize(
                                               id, static_cast<int>(text.size()) - 1)))
                << step;
            shmcourier_addresetcounter(id);
        }
        ASSERT_EQ(1, field32(id, 4)) << step << ": the lock word after the operation";
        ASSERT_TRUE(std::equal(trailerNow.begin(), trailerNow.end(), segment + 1000016))
            << step << ": trailer";
    }
    segment[1000057] = 'A';
    EXPECT_TRUE(std::equal(trailer.begin() + 41, trailer.end(), segment + 1000057))
        << "queuename and tag";
}
