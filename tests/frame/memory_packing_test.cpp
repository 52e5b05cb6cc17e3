/*
 * Holds the library's memory packing and unpacking calls to the behaviour of zlib itself. Packed
 * bytes must equal those of compress, and unpacking must accept zlib's streams and fail with its
 * codes. In these calls the length argument is the capacity of the block going in and the number
 * of bytes produced coming out. Most tests take their stream from one packing helper and then
 * unpack it, shorten the block or damage the bytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quilvar.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// platform. Such data hardly compresses, which brings the packed size close to its upper limit.
Bytes Random(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto &b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

// The line is 55 bytes long, so byte 55 is 't' again. The repetition makes the result compress
// well.
Bytes Text(size_t size) {
    const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(line[i % line.size()]);
    return bytes;
}

// Room for the packed form of n bytes, with both divisions rounding down. For 65536 bytes it is
// 65536 + 16 + 4 + 11 = 65567, and for none it is 11.
uint32_t Bound(size_t n) { return static_cast<uint32_t>(n + n / 4096 + n / 16384 + 11); }

Bytes Pack(const Bytes &source, int32_t *result = nullptr) {
    Bytes packed(Bound(source.size()));
    uint32_t length = static_cast<uint32_t>(packed.size());
    const int32_t r = QuilvarDLL_PackMemory(source.data(), static_cast<uint32_t>(source.size()), packed.data(),
                                            &length);
    if (result != nullptr) *result = r;
    EXPECT_EQ(r, Z_OK);
    // Cuts the block from its full capacity to the bytes actually written, so callers can use the
    // vector's size as the packed size.
    packed.resize(length);
    return packed;
}

struct Sample {
    const char *name;
    Bytes bytes;
};

// The inputs run from nothing at all, where data() may be null, through data that hardly
// compresses to a long run of zeros that almost vanishes.
std::vector<Sample> Samples() {
    return {
        {"empty", {}},
        {"one byte", {0x5A}},
        {"text, 100 KiB", Text(100 * 1024)},
        {"random, 64 KiB", Random(64 * 1024, 1)},
        {"zeros, 1 MiB", Bytes(1 << 20, 0)},
    };
}

TEST(MemoryPacking, RoundTripsAndMatchesZlibExactly) {
    for (const auto &sample : Samples()) {
        SCOPED_TRACE(sample.name);
        const Bytes packed = Pack(sample.bytes);
        ASSERT_GE(packed.size(), 2u);
        EXPECT_LE(packed.size(), Bound(sample.bytes.size()));

        // The packed form is exactly what zlib's compress makes: a plain zlib stream.
        Bytes direct(compressBound(static_cast<uLong>(sample.bytes.size())));
        // zlib's own length type is used here because it can be wider than the 32-bit length of
        // the library's calls.
        uLongf directLength = direct.size();
        ASSERT_EQ(compress(direct.data(), &directLength, sample.bytes.data(), sample.bytes.size()), Z_OK);
        direct.resize(directLength);
        EXPECT_EQ(packed, direct);

        // It unpacks here into a block of exactly the right size, and with zlib directly.
        Bytes unpacked(sample.bytes.size());
        uint32_t length = static_cast<uint32_t>(unpacked.size());
        EXPECT_EQ(
            QuilvarDLL_UnpackMemory(packed.data(), static_cast<uint32_t>(packed.size()), unpacked.data(), &length),
            Z_OK);
        EXPECT_EQ(length, sample.bytes.size());
        EXPECT_EQ(unpacked, sample.bytes);
        // The spare byte keeps the block from being empty for the empty sample. It also shows that
        // the length comes from the end of the stream and not from the block being full.
        Bytes viaZlib(sample.bytes.size() + 1);
        uLongf zlibLength = viaZlib.size();
        EXPECT_EQ(uncompress(viaZlib.data(), &zlibLength, packed.data(), packed.size()), Z_OK);
        EXPECT_EQ(zlibLength, sample.bytes.size());
    }
}

TEST(MemoryPacking, StreamsOfOtherZlibLevelsUnpack) {
    const Bytes source = Text(50000);
    // Level 0 stores the data, 1 is the fastest and 9 compresses hardest. The level shapes only
    // the packing; the stream format stays the same.
    for (int level : {0, 1, 9}) {
        Bytes packed(compressBound(source.size()));
        uLongf packedLength = packed.size();
        ASSERT_EQ(compress2(packed.data(), &packedLength, source.data(), source.size(), level), Z_OK);
        Bytes unpacked(source.size());
        uint32_t length = static_cast<uint32_t>(unpacked.size());
        EXPECT_EQ(QuilvarDLL_UnpackMemory(packed.data(), static_cast<uint32_t>(packedLength), unpacked.data(), &length),
                  Z_OK)
            << "level " << level;
        EXPECT_EQ(unpacked, source);
    }
}

TEST(MemoryPacking, PackingIntoTooSmallABlockFailsAndLeavesTheLengthAlone) {
    for (const auto &sample : Samples()) {
        SCOPED_TRACE(sample.name);
        const Bytes packed = Pack(sample.bytes);
        // Packing the same input again needs the same space, so one byte less is the largest block
        // that must fail. For the empty sample the sizes are 7, 1 and 0. The vector itself keeps
        // its full size, so only the length argument tells the call how little room it has.
        for (uint32_t size : {static_cast<uint32_t>(packed.size() - 1), 1u, 0u}) {
            Bytes small(packed.size());
            uint32_t length = size;
            EXPECT_EQ(QuilvarDLL_PackMemory(sample.bytes.data(), static_cast<uint32_t>(sample.bytes.size()),
                                            small.data(), &length),
                      Z_BUF_ERROR)
                << "block of " << size;
            EXPECT_EQ(length, size);
        }
    }
}

TEST(MemoryPacking, UnpackingIntoTooSmallABlockFailsAsZlibDoes) {
    const Bytes source = Text(10000);
    const Bytes packed = Pack(source);
    uint32_t length = static_cast<uint32_t>(source.size() - 1);
    Bytes block(source.size());
    EXPECT_EQ(QuilvarDLL_UnpackMemory(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), &length),
              Z_BUF_ERROR);
    // Whatever the size, the result and the length left behind are zlib's own.
    for (uint32_t size : {static_cast<uint32_t>(source.size() - 1), 100u, 1u, 0u}) {
        Bytes direct(source.size());
        uLongf directLength = size;
        // The expected code and length come from zlib with the same capacity. Unlike failed
        // packing, failed unpacking may therefore change the length.
        const int expected = uncompress(direct.data(), &directLength, packed.data(), packed.size());
        length = size;
        EXPECT_EQ(QuilvarDLL_UnpackMemory(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), &length),
                  expected)
            << "block of " << size;
        EXPECT_EQ(length, directLength) << "block of " << size;
    }
}

TEST(MemoryPacking, DamagedOrIncompleteStreamsAreDataErrors) {
    const Bytes source = Text(10000);
    const Bytes packed = Pack(source);
    std::vector<std::pair<const char *, Bytes>> damaged;
    // The stream ends in a four-byte checksum, so here all the data can be decoded but the end is
    // never reached.
    damaged.push_back({"last byte cut", Bytes(packed.begin(), packed.end() - 1)});
    damaged.push_back({"cut in half", Bytes(packed.begin(), packed.begin() + packed.size() / 2)});
    Bytes flipped = packed;
    flipped[packed.size() / 2] ^= 0x55;
    damaged.push_back({"changed data byte", flipped});
    Bytes checksum = packed;
    // The data still decodes in full, so only the checksum comparison can notice this change.
    checksum.back() ^= 0x01;
    damaged.push_back({"changed Adler-32", checksum});
    Bytes header = packed;
    // The low four bits of the first byte name the compression method and must be 8 for deflate.
    header[0] = 0x00;
    damaged.push_back({"not a zlib header", header});

    // A stream that needs a preset dictionary cannot be unpacked by a one-shot call.
    z_stream stream{};
    ASSERT_EQ(deflateInit(&stream, Z_DEFAULT_COMPRESSION), Z_OK);
    const unsigned char dictionary[] = "quick brown fox";
    // The dictionary has to be set after deflateInit and before the first deflate call. sizeof
    // counts the closing zero byte, so it is 16 bytes long.
    ASSERT_EQ(deflateSetDictionary(&stream, dictionary, sizeof dictionary), Z_OK);
    Bytes withDictionary(compressBound(source.size()));
    stream.next_in = const_cast<unsigned char *>(source.data());
    stream.avail_in = static_cast<uInt>(source.size());
    stream.next_out = withDictionary.data();
    stream.avail_out = static_cast<uInt>(withDictionary.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    withDictionary.resize(stream.total_out);
    deflateEnd(&stream);
    damaged.push_back({"needs a dictionary", withDictionary});

    // Inside the loop, stream is the damaged byte vector and hides the z_stream above.
    for (const auto &[what, stream] : damaged) {
        // Room to spare: a stream cut short is told apart from a block that is full.
        Bytes block(source.size() * 2);
        uint32_t length = static_cast<uint32_t>(block.size());
        EXPECT_EQ(QuilvarDLL_UnpackMemory(stream.data(), static_cast<uint32_t>(stream.size()), block.data(), &length),
                  Z_DATA_ERROR)
            << what;
    }
}

TEST(MemoryPacking, EmptyInputPacksToAShortStreamThatUnpacksToNothing) {
    const Bytes packed = Pack({});
    // The parts take 2 + 2 + 4 bytes.
    EXPECT_EQ(packed.size(), 8u);  // header, an empty final block, Adler-32 of nothing
    // One byte gives the call a real address while the length says there is no room. Unpacking
    // nothing into no space must succeed and not count as a full block.
    unsigned char block[1];
    uint32_t length = 0;
    EXPECT_EQ(QuilvarDLL_UnpackMemory(packed.data(), static_cast<uint32_t>(packed.size()), block, &length), Z_OK);
    EXPECT_EQ(length, 0u);
}

}  // namespace
