// LobbyAPI's round trips: the user list's ping texts and the lobby server's own ping.
#include <cstdio>
#include <cstring>

#include "thrumnet/lobby/lobbyapi_internal.h"

namespace {

constexpr int32_t FAILURES_BEFORE_PAUSE = 3;

}  // namespace

// Looks at one user of list 1 per call and moves the cursor on even when that user is skipped, so
// a full round takes as many calls as the list has entries.
void LobbyApiPingStep(LobbyApiRef* api) {
  if (api->ping == nullptr) return;
  LobbyPingUpdate(api->ping);
  LobbySortList* users = LobbyApiListGet(api, 1);
  if (users == nullptr || LobbySortCount(users) == 0) return;
  if (api->userPingCursor >= LobbySortCount(users)) api->userPingCursor = 0;
  auto* user = static_cast<LobbyUser*>(LobbySortGetAt(users, api->userPingCursor++));
  if (std::strcmp(user->name, api->self.name) == 0 || user->pingAddress[0] == 0) return;
  const int32_t roundTrip = LobbyPingQuery(api->ping, user->pingAddress, nullptr, nullptr);
  if (roundTrip <= 0) return;
  char text[16];
  std::snprintf(text, sizeof(text), "%d", int(roundTrip));
  // Compares no more characters than pingText can hold, so a time that was cut off when stored
  // does not count as new on each round.
  if (std::strncmp(text, user->pingText, sizeof(user->pingText) - 1) == 0) return;
  NetStrCopy(user->pingText, text, sizeof(user->pingText));
  // The record was edited in place; a forced change gets the list reported without filtering or
  // sorting it again.
  LobbySortMarkChanged(users, 1);
}

void LobbyApiServerPing(LobbyApiRef* api) {
  if (api->ping != nullptr && api->lobbyAddress != 0) {
    LobbyPingDirect(api->ping, api->lobbyAddress, LobbyApiServerPingDone, api);
  }
}

// A roundTrip of 0 is a failure. The first and second in a row make the next ping due at once; the
// third resets the count and sets no new time. An answered ping puts the next one 30 seconds
// later.
void LobbyApiServerPingDone(const void*, int32_t roundTrip, void* user) {
  auto* api = static_cast<LobbyApiRef*>(user);
  const uint32_t now = LobbyTransportTick(api->transport);
  if (roundTrip != 0) {
    api->serverRoundTrip = roundTrip;
    api->serverPingFailures = 0;
    api->serverPingSet = 1;
    api->serverPingTime = now + LOBBY_SERVER_PING_MS;
    return;
  }
  if (++api->serverPingFailures >= FAILURES_BEFORE_PAUSE) {
    api->serverPingFailures = 0;
    return;
  }
  api->serverPingSet = 1;
  api->serverPingTime = now;
}

void LobbyApiPingReset(LobbyApiRef* api) {
  api->serverPingSet = 0;
  api->serverPingTime = 0;
  api->serverRoundTrip = -1;
  api->serverPingFailures = 0;
}
