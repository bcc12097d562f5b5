// The packet cipher: two RC4 streams from the ticket and the MD5 trailer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "thrumnet/crypto/md5.h"
#include "thrumnet/crypto/rc4.h"
#include "thrumnet/lobby/lobbycipher.h"
#include "thrumnet/lobby/lobbytransport.h"

namespace {

// Checks the packet cipher against separate RC4 and MD5 runs, on packets built from a fixed
// ticket. A packet goes out in the order build, sign, encrypt and comes in as decrypt, then check,
// with one running stream per direction kept in the LobbyCipherState. Decrypting also sets the
// received flag, on which the trailer check and the payload length depend. The two builders give
// repeatable input, so the expected bytes can be worked out outside the cipher.
std::vector<uint8_t> MakeTicket() {
  std::vector<uint8_t> ticket(LOBBY_TICKET_SIZE);
  // The multiplier is odd, so a value comes back only after 256 positions and the two 16-byte key
  // halves differ. Byte 7 is 270, which wraps to 14.
  for (size_t i = 0; i < ticket.size(); ++i) ticket[i] = uint8_t(i * 37 + 11);
  return ticket;
}

// A packet as the transport builds it: header, body, room for the trailer.
std::vector<uint8_t> MakePacket(const char* body, bool trailer) {
  // With a trailer, "KEY=VALUE" takes 12 + 10 + 8 = 30 bytes; the 10 includes the closing zero.
  const int32_t length = LOBBY_HEADER_SIZE + int32_t(std::strlen(body)) + 1 + (trailer ? LOBBY_CIPHER_TRAILER : 0);
  std::vector<uint8_t> packet(length);
  // The length counts the trailer too, and it must be in place before signing because the MD5 runs
  // over the header.
  LobbyHeaderWrite(packet.data(), {0x61757468, 0, uint32_t(length)});
  std::memcpy(packet.data() + LOBBY_HEADER_SIZE, body, std::strlen(body) + 1);
  return packet;
}

TEST(LobbyCipher, SplitKeyCopiesBothParts) {
  const std::vector<uint8_t> ticket = MakeTicket();
  uint8_t key[LOBBY_TICKET_KEY_SIZE];
  uint8_t body[LOBBY_TICKET_BODY_SIZE];
  EXPECT_EQ(LobbyCipherSplitKey(ticket.data(), key, body), 1);
  EXPECT_EQ(std::memcmp(key, ticket.data(), sizeof(key)), 0);
  EXPECT_EQ(std::memcmp(body, ticket.data() + 32, sizeof(body)), 0);
  // A null key output is accepted, and the result is still 1.
  EXPECT_EQ(LobbyCipherSplitKey(ticket.data(), nullptr, body), 1);
}

TEST(LobbyCipher, StreamsAreKeyedFromTheirHalves) {
  const std::vector<uint8_t> ticket = MakeTicket();
  LobbyCipherState cipher;
  ASSERT_EQ(LobbyCipherInit(&cipher, ticket.data()), 1);
  // The send stream is plain RC4 over key bytes 0-15, the receive stream over 16-31.
  Rc4State send;
  Rc4State receive;
  Rc4Setup(&send, ticket.data(), 16, 1);
  Rc4Setup(&receive, ticket.data() + 16, 16, 1);
  // Enciphering zeros leaves the bare keystream in the buffer, so the comparison is of the streams
  // themselves.
  uint8_t a[40] = {};
  uint8_t b[40] = {};
  LobbyCipherEncrypt(&cipher, a, sizeof(a));
  Rc4Apply(&send, b, sizeof(b));
  EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
  std::memset(a, 0, sizeof(a));
  std::memset(b, 0, sizeof(b));
  // Encrypting must leave this flag alone; the decrypt call below turns it to 1.
  EXPECT_EQ(cipher.received, 0);
  LobbyCipherDecrypt(&cipher, a, sizeof(a));
  Rc4Apply(&receive, b, sizeof(b));
  EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
  EXPECT_EQ(cipher.received, 1);
}

TEST(LobbyCipher, PeersWithMirroredKeysRoundTrip) {
  std::vector<uint8_t> ticket = MakeTicket();
  // Swapping the halves makes the client's send key the server's receive key. The vector ends
  // after 32 bytes, so LobbyCipherInit must not read past them.
  std::vector<uint8_t> mirrored(ticket.begin() + 16, ticket.begin() + 32);
  mirrored.insert(mirrored.end(), ticket.begin(), ticket.begin() + 16);
  LobbyCipherState client;
  LobbyCipherState server;
  LobbyCipherInit(&client, ticket.data());
  LobbyCipherInit(&server, mirrored.data());
  // Both states live through all three packets, since RC4 carries its position on. A byte skipped
  // on one side would garble what follows.
  for (const char* body : {"NAME=one", "PASS=~abc LANG=en", "X=3"}) {
    std::vector<uint8_t> packet = MakePacket(body, true);
    // Copied before signing, so its trailer is still zero; the last comparison therefore leaves
    // those 8 bytes out.
    const std::vector<uint8_t> plain = packet;
    ASSERT_EQ(LobbyCipherSign(&client, packet.data(), int32_t(packet.size())), 0);
    LobbyCipherEncrypt(&client, packet.data(), int32_t(packet.size()));
    EXPECT_NE(packet, plain);
    // The header is decrypted alone, as a receiver needs its length before it can take the rest.
    // RC4 works byte by byte, so the split does not change the result.
    LobbyCipherDecrypt(&server, packet.data(), LOBBY_HEADER_SIZE);
    EXPECT_EQ(LobbyHeaderRead(packet.data()).length, plain.size());
    LobbyCipherDecrypt(&server, packet.data() + LOBBY_HEADER_SIZE, int32_t(packet.size()) - LOBBY_HEADER_SIZE);
    EXPECT_EQ(LobbyCipherCheck(&server, packet.data(), int32_t(packet.size())), 0);
    EXPECT_EQ(std::memcmp(packet.data(), plain.data(), plain.size() - LOBBY_CIPHER_TRAILER), 0);
  }
}

TEST(LobbyCipher, TrailerIsTheFirstEightBytesOfMd5) {
  const std::vector<uint8_t> ticket = MakeTicket();
  LobbyCipherState cipher;
  LobbyCipherInit(&cipher, ticket.data());
  std::vector<uint8_t> packet = MakePacket("KEY=VALUE", true);
  LobbyCipherSign(&cipher, packet.data(), int32_t(packet.size()));
  Md5Context md5;
  Md5Init(&md5);
  // The hash covers header and body but not the trailer: 22 of the 30 bytes here.
  Md5Update(&md5, packet.data(), int32_t(packet.size()) - 8);
  uint8_t digest[16];
  Md5Final(&md5, digest, 16);
  EXPECT_EQ(std::memcmp(packet.data() + packet.size() - 8, digest, 8), 0);
  // Seven bytes cannot hold the 8-byte trailer, so signing gives -1.
  EXPECT_EQ(LobbyCipherSign(&cipher, packet.data(), 7), -1);
}

TEST(LobbyCipher, CheckReportsShortAndMismatchedPackets) {
  const std::vector<uint8_t> ticket = MakeTicket();
  LobbyCipherState cipher;
  LobbyCipherInit(&cipher, ticket.data());
  std::vector<uint8_t> packet = MakePacket("KEY=VALUE", true);
  LobbyCipherSign(&cipher, packet.data(), int32_t(packet.size()));
  // Nothing received yet: nothing is checked.
  packet[13] ^= 1;
  EXPECT_EQ(LobbyCipherCheck(&cipher, packet.data(), int32_t(packet.size())), 0);
  uint8_t scratch[1] = {};
  // Zero bytes use up no keystream, yet the call marks the state as having received, which
  // switches checking on.
  LobbyCipherDecrypt(&cipher, scratch, 0);
  EXPECT_EQ(LobbyCipherCheck(&cipher, packet.data(), int32_t(packet.size())), -2);
  // Flipping the same bit again restores the signed packet.
  packet[13] ^= 1;
  EXPECT_EQ(LobbyCipherCheck(&cipher, packet.data(), int32_t(packet.size())), 0);
  EXPECT_EQ(LobbyCipherCheck(&cipher, packet.data(), 7), -1);
}

TEST(LobbyCipher, LengthsFollowTheOnAndReceivedFlags) {
  LobbyCipherState cipher;
  // Without a ticket the cipher stays off: lengths pass through and encrypting leaves the buffer
  // as it was.
  LobbyCipherInit(&cipher, nullptr);
  EXPECT_EQ(LobbyCipherPacketLen(&cipher, 20), 20);
  EXPECT_EQ(LobbyCipherPayloadLen(&cipher, 20), 20);
  uint8_t buffer[4] = {1, 2, 3, 4};
  LobbyCipherEncrypt(&cipher, buffer, 4);
  EXPECT_EQ(buffer[0], 1);
  const std::vector<uint8_t> ticket = MakeTicket();
  LobbyCipherInit(&cipher, ticket.data());
  // Sending adds the trailer as soon as a ticket is set: 20 + 8 = 28.
  EXPECT_EQ(LobbyCipherPacketLen(&cipher, 20), 28);
  EXPECT_EQ(LobbyCipherPayloadLen(&cipher, 20), 20);  // nothing received yet
  LobbyCipherDecrypt(&cipher, buffer, 0);
  EXPECT_EQ(LobbyCipherPayloadLen(&cipher, 20), 12);
  // A length below the trailer size comes back unchanged instead of going negative.
  EXPECT_EQ(LobbyCipherPayloadLen(&cipher, 7), 7);
  EXPECT_EQ(LobbyCipherInit(&cipher, nullptr), 0);
}

TEST(LobbyHeader, FieldsAreBigEndian) {
  uint8_t bytes[LOBBY_HEADER_SIZE];
  LobbyHeaderWrite(bytes, {0x61757468, 0x70617373, 64});
  const uint8_t expected[] = {'a', 'u', 't', 'h', 'p', 'a', 's', 's', 0, 0, 0, 64};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(expected)), 0);
  const LobbyPacketHeader header = LobbyHeaderRead(bytes);
  EXPECT_EQ(header.code, 0x61757468u);
  EXPECT_EQ(header.status, 0x70617373u);
  EXPECT_EQ(header.length, 64u);
}

}  // namespace
