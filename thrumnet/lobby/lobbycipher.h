// The lobby packet cipher "RC4+MD5-V2": two RC4 streams keyed from the redirector's
// ticket, one per direction, and an 8-byte MD5 trailer on every packet.
#pragma once

#include <cstdint>

#include "thrumnet/crypto/rc4.h"

inline constexpr int32_t LOBBY_TICKET_SIZE = 84;
inline constexpr int32_t LOBBY_TICKET_KEY_SIZE = 32;
inline constexpr int32_t LOBBY_TICKET_BODY_SIZE = 52;
inline constexpr int32_t LOBBY_CIPHER_TRAILER = 8;

struct LobbyCipherState {
  uint8_t on;
  uint8_t received;  // set once something has been deciphered
  Rc4State send;
  Rc4State receive;
};

// Copies ticket bytes 0-31 and 32-83 into the outputs (either may be null); 1.
int32_t LobbyCipherSplitKey(const uint8_t* ticket, uint8_t* key, uint8_t* body);
// A 32-byte key turns the cipher on (send stream keyed with bytes 0-15, receive stream with
// 16-31); null turns it off. Returns the on flag.
int32_t LobbyCipherInit(LobbyCipherState* cipher, const uint8_t* key);
void LobbyCipherEncrypt(LobbyCipherState* cipher, uint8_t* packet, int32_t length);
void LobbyCipherDecrypt(LobbyCipherState* cipher, uint8_t* data, int32_t length);
// Writes the trailer over the packet's last 8 bytes; -1 when the packet is shorter than 8.
int32_t LobbyCipherSign(const LobbyCipherState* cipher, uint8_t* packet, int32_t length);
// 0 when the trailer matches (or nothing is checked), -1 too short, -2 mismatch.
int32_t LobbyCipherCheck(const LobbyCipherState* cipher, const uint8_t* packet, int32_t length);
int32_t LobbyCipherPacketLen(const LobbyCipherState* cipher, int32_t length);
int32_t LobbyCipherPayloadLen(const LobbyCipherState* cipher, int32_t length);
