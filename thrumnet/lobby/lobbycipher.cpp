/*
 * Enciphers the two directions of a lobby connection and closes packets with a hash trailer.
 * LobbyCipherInit comes first; while the cipher is off, the other calls on the state leave data
 * and lengths as they are. For sending, LobbyCipherPacketLen gives the size with the trailer and
 * LobbyCipherSign fills in its bytes. For receiving, LobbyCipherDecrypt sets the flag that turns
 * on LobbyCipherCheck and the shortening in LobbyCipherPayloadLen. Each stream advances with the
 * bytes it processes, so data has to pass through it once and in order.
 */
#include "thrumnet/lobby/lobbycipher.h"

#include <cstring>

#include "thrumnet/crypto/md5.h"

namespace {

constexpr int32_t STREAM_KEY_SIZE = 16;

// Hashes the packet without its last 8 bytes, so length must be at least 8; both callers test that
// first.
void TrailerOf(const uint8_t* packet, int32_t length, uint8_t* trailer) {
  Md5Context md5;
  Md5Init(&md5);
  Md5Update(&md5, packet, length - LOBBY_CIPHER_TRAILER);
  Md5Final(&md5, trailer, LOBBY_CIPHER_TRAILER);
}

}  // namespace

int32_t LobbyCipherSplitKey(const uint8_t* ticket, uint8_t* key, uint8_t* body) {
  if (key != nullptr) std::memcpy(key, ticket, LOBBY_TICKET_KEY_SIZE);
  if (body != nullptr) std::memcpy(body, ticket + LOBBY_TICKET_KEY_SIZE, LOBBY_TICKET_BODY_SIZE);
  return 1;
}

int32_t LobbyCipherInit(LobbyCipherState* cipher, const uint8_t* key) {
  std::memset(cipher, 0, sizeof(*cipher));
  if (key != nullptr) {
    Rc4Setup(&cipher->send, key, STREAM_KEY_SIZE, 1);
    Rc4Setup(&cipher->receive, key + STREAM_KEY_SIZE, STREAM_KEY_SIZE, 1);
    cipher->on = 1;
  }
  return cipher->on;
}

void LobbyCipherEncrypt(LobbyCipherState* cipher, uint8_t* packet, int32_t length) {
  if (cipher->on) Rc4Apply(&cipher->send, packet, length);
}

void LobbyCipherDecrypt(LobbyCipherState* cipher, uint8_t* data, int32_t length) {
  if (!cipher->on) return;
  Rc4Apply(&cipher->receive, data, length);
  cipher->received = 1;
}

int32_t LobbyCipherSign(const LobbyCipherState* cipher, uint8_t* packet, int32_t length) {
  if (!cipher->on) return 0;
  if (length < LOBBY_CIPHER_TRAILER) return -1;
  TrailerOf(packet, length, packet + length - LOBBY_CIPHER_TRAILER);
  return 0;
}

int32_t LobbyCipherCheck(const LobbyCipherState* cipher, const uint8_t* packet, int32_t length) {
  if (!cipher->on || !cipher->received) return 0;
  if (length < LOBBY_CIPHER_TRAILER) return -1;
  uint8_t trailer[LOBBY_CIPHER_TRAILER];
  TrailerOf(packet, length, trailer);
  return std::memcmp(trailer, packet + length - LOBBY_CIPHER_TRAILER, LOBBY_CIPHER_TRAILER) == 0 ? 0 : -2;
}

int32_t LobbyCipherPacketLen(const LobbyCipherState* cipher, int32_t length) {
  return cipher->on ? length + LOBBY_CIPHER_TRAILER : length;
}

// Lengths up to 7 cannot hold a trailer and come back unchanged; with checking active, 100 becomes
// 92 and 8 becomes 0.
int32_t LobbyCipherPayloadLen(const LobbyCipherState* cipher, int32_t length) {
  return cipher->on && cipher->received && length > 7 ? length - LOBBY_CIPHER_TRAILER : length;
}
