// The web-offer engine record and the steps that the script walk and the
// fetches share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thrumnet/proto/protohttp.h"
#include "thrumnet/weboffer/weboffer.h"

inline constexpr NetMemTag WEBOFFER_MEM_TAG = NetCode("webo");
inline constexpr int32_t WEBOFFER_EXIT_SIZE = 256;
inline constexpr int32_t WEBOFFER_PARAMS_SIZE = 512;
inline constexpr int32_t WEBOFFER_FIELDS_SIZE = 8192;
inline constexpr int32_t WEBOFFER_LIST_SIZE = 1024;  // an action list, terminator included
// POST bodies reach WEBOFFER_FIELDS_SIZE - 1 bytes; the rest holds the request header
// (method, a path of up to 511 bytes, host and the fixed lines).
inline constexpr int32_t WEBOFFER_HTTP_BUFFER = WEBOFFER_FIELDS_SIZE + 2048;
// Fetches need at least this much room in the area.
inline constexpr int32_t WEBOFFER_MIN_DOWNLOAD = 256;
// "%$", eight hex digits, ':' and a zero byte.
inline constexpr int32_t WEBOFFER_RESOURCE_HEADER = 12;

enum WebOfferFetchState : int32_t {
  WEBOFFER_FETCH_IDLE = 0,
  WEBOFFER_FETCH_FAKE = 1,
  WEBOFFER_FETCH_REQUEST = 2,
  WEBOFFER_FETCH_BODY = 3,
  WEBOFFER_FETCH_COMPLETE = 4,
  WEBOFFER_FETCH_FAILED = 5,
};

struct WebOfferRef {
  char* script;
  int32_t areaSize;
  char exitValue[WEBOFFER_EXIT_SIZE];
  void* ownMemory;
  int32_t memGroup;
  char params[WEBOFFER_PARAMS_SIZE];
  NetFourCC command;
  char fields[WEBOFFER_FIELDS_SIZE];
  char* position;
  char* blockStart;
  char* blockEnd;
  char* bodyStart;
  char* bodyEnd;  // where a zero stands in for the '%' behind the body; null when none
  ProtoHttpRef* http;
  char* downloadPos;
  int32_t downloadSpace;
  char* resourceData;
  char* includeBlock;
  uint32_t timeoutDeadline;
  uint32_t displayDeadline;
  int32_t fetchState;
  char* fetchStart;  // first byte behind the script's terminating zero when the fetch began
  char* pending;     // fetched text that gotos may continue in; null when none
  uint8_t reserved[20];
};
static_assert(sizeof(WebOfferRef) == WEBOFFER_RECORD_SIZE);
static_assert(offsetof(WebOfferRef, fields) == 788);
static_assert(offsetof(WebOfferRef, fetchState) == 9028);

// Script area.
inline char* WebOfferAreaEnd(const WebOfferRef* ref) { return ref->script + ref->areaSize; }
// The block finder: a block's "%{" or another position by the special names
// "$head", "$tail", "$next", "$last", "$incl", "$rsrc", or a label. Null when none.
char* WebOfferFindBlock(WebOfferRef* ref, char* start, const char* name);
// The label's block searched from the start of the area.
char* WebOfferFindLabel(WebOfferRef* ref, const char* label);
// The zero that ends the text starting at start (resources skipped), or the
// position of a malformed resource header that stops the walk.
char* WebOfferTextEnd(WebOfferRef* ref, char* start);
// Reads a resource header; false when it is malformed or its data passes the area.
bool WebOfferResourceSize(const WebOfferRef* ref, const char* header, int32_t* size);

// Bodies: the zero that cuts the current body off the next block.
void WebOfferRestoreBody(WebOfferRef* ref);
// Forgets the current block (after the text under it has moved).
void WebOfferForgetBlock(WebOfferRef* ref);

// Actions.
void WebOfferRunGoto(WebOfferRef* ref, const char* record, const char* first, const char* second,
                     const char* fallback);
void WebOfferRunActions(WebOfferRef* ref, const char* list);
void WebOfferGoto(WebOfferRef* ref, const char* target);
void WebOfferClearBlocks(WebOfferRef* ref, const char* argument);
void WebOfferSetExit(WebOfferRef* ref, const char* value);

// Fetch steps run by WebOfferUpdate.
void WebOfferHttpProgress(WebOfferRef* ref);
void WebOfferFetchCompletion(WebOfferRef* ref);
// Abandons a running fetch (the request is left to its own time-out).
void WebOfferAbandonFetch(WebOfferRef* ref);

// The network clock, and whether it has reached a deadline.
uint32_t WebOfferNow();
inline bool WebOfferPassed(uint32_t deadline) {
  return static_cast<int32_t>(WebOfferNow() - deadline) >= 0;
}

// Fields that go out only over https: the LKEY and those of credit-card forms.
bool WebOfferIsSecretKey(const char* key, size_t length);
// Whether a record holds one of them with a non-empty value.
bool WebOfferHoldsSecret(const char* record);
