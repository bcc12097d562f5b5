// WebOffer: runs the small scripts in which servers describe web offers. The
// whole script lives as text in one memory area; the engine walks it command by
// command, hands each command to the front-end as a fixed record, and fetches
// more script and offer images over HTTP into the same area. Polled from one
// thread; never blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thrumnet/base/netmem.h"

struct WebOfferRef;

// Command codes (the CMD field of a block).
inline constexpr NetFourCC WEBOFFER_CMD_ALERT = NetCode("alrt");
inline constexpr NetFourCC WEBOFFER_CMD_NEWS = NetCode("news");
inline constexpr NetFourCC WEBOFFER_CMD_MENU = NetCode("menu");
inline constexpr NetFourCC WEBOFFER_CMD_PROMO = NetCode("prom");
inline constexpr NetFourCC WEBOFFER_CMD_CREDIT = NetCode("card");
inline constexpr NetFourCC WEBOFFER_CMD_HTTP = NetCode("http");
inline constexpr NetFourCC WEBOFFER_CMD_GOTO = NetCode("goto");

// The engine record's size; the script area follows it.
inline constexpr int32_t WEBOFFER_RECORD_SIZE = 9060;
inline constexpr int32_t WEBOFFER_MIN_AREA = 257;
inline constexpr int32_t WEBOFFER_MAX_TOTAL = 10000000;
// User choices handed to WebOfferAction: 1-8 buttons, 9-24 articles 0-15.
inline constexpr int32_t WEBOFFER_MAX_CHOICE = 24;

struct WebOfferButton {
  char flag;  // 0 unused, ' ' plain, '^' flagged
  char text[44];
};
static_assert(sizeof(WebOfferButton) == 45);

struct WebOfferColor {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  uint8_t alpha;
};
static_assert(sizeof(WebOfferColor) == 4);

struct WebOfferBusy {
  char title[64];
  char message[1024];
  WebOfferColor color;
  WebOfferButton button;
};

struct WebOfferAlert {
  char title[64];
  char image[32];
  char message[1024];
  WebOfferColor color;
  WebOfferButton buttons[4];
};

struct WebOfferPromo {
  char title[64];
  char message[1024];
  WebOfferColor color;
  WebOfferButton buttons[4];
  char promoCode[200];
  char codeTitle[64];
  int32_t style;
};
static_assert(offsetof(WebOfferPromo, promoCode) == 1272);
static_assert(offsetof(WebOfferPromo, style) == 1536);

struct WebOfferMenu {
  char title[64];
  WebOfferButton buttons[8];
};
static_assert(sizeof(WebOfferMenu) == 424);

struct WebOfferNews {
  char title[64];
  char image[32];
  WebOfferButton buttons[4];
  WebOfferColor color;
  const char* body;  // the body text in the script, or an empty text
  int32_t style;
};

struct WebOfferCredit {
  char title[64];
  char message[1024];
  WebOfferColor color;
  WebOfferButton buttons[4];
  char firstName[100];
  char lastName[100];
  char nameOnCard[200];
  char address1[100];
  char address2[100];
  char city[100];
  char state[40];
  char postcode[40];
  const char* countryList;  // raw COUNTRYLIST value in the block fields, or "UNKNOWN"
  char country[50];
  char email[100];
  const char* cardList;  // raw CARDLIST value, or "UNKNOWN"
  char cardType[80];
  char cardNumber[40];
  int32_t expiryMonth;
  int32_t expiryYear;
  int32_t firstYear;
  int32_t lastYear;
};
static_assert(offsetof(WebOfferCredit, firstName) == 1272);
static_assert(offsetof(WebOfferCredit, postcode) == 2012);

struct WebOfferParams {
  char pers[20];
  char favt[32];
  char favp[32];
  char prod[32];
  char plat[32];
  char priv[16];
  char lang[4];
  char from[4];
  char slus[32];
  char lkey[40];
  char sku[32];
  int32_t mem;
};
static_assert(offsetof(WebOfferParams, mem) == 276);

struct WebOfferResourceInfo {
  NetFourCC type;  // TYPE of the owning block; 0 when nothing was found
  int32_t size;    // from the resource header
  const char* block;  // the owning block's "%{"
  const char* data;   // first data byte; null when the size is 0
};

// memory null: allocates size + WEBOFFER_RECORD_SIZE bytes. With memory, size is
// the whole buffer (which must be 4-byte aligned). Null on failure.
WebOfferRef* WebOfferCreate(void* memory, int32_t size);
int32_t WebOfferDestroy(WebOfferRef* ref);
// Record length, or -1 when the last write did not fit.
int32_t WebOfferSetup(WebOfferRef* ref, const WebOfferParams* params);
void WebOfferExecute(WebOfferRef* ref, const char* text);
// 1 a command can be taken (or the offer ended with an exit value), 0 busy,
// -1 the offer ended without an exit value.
int32_t WebOfferUpdate(WebOfferRef* ref);
// The next command's code, or null when the offer is over.
const NetFourCC* WebOfferCommand(WebOfferRef* ref);

void WebOfferGetBusy(WebOfferRef* ref, WebOfferBusy* busy);
void WebOfferGetAlert(WebOfferRef* ref, WebOfferAlert* alert);
void WebOfferGetPromo(WebOfferRef* ref, WebOfferPromo* promo);
void WebOfferGetMenu(WebOfferRef* ref, WebOfferMenu* menu);
void WebOfferGetNews(WebOfferRef* ref, WebOfferNews* news);
void WebOfferGetCredit(WebOfferRef* ref, WebOfferCredit* credit);
void WebOfferSetPromo(WebOfferRef* ref, const WebOfferPromo* promo);
void WebOfferSetCredit(WebOfferRef* ref, const WebOfferCredit* credit);

// The user's choice (1 to 24) for the current command; others end the offer.
void WebOfferAction(WebOfferRef* ref, int32_t choice);
// Starts the fetch of the current 'http' command.
void WebOfferHttp(WebOfferRef* ref);
// The TYPE of the resource of the block with that label; 0 when there is none.
NetFourCC WebOfferResource(WebOfferRef* ref, WebOfferResourceInfo* info, const char* label);
// Item (from 0) of a comma-separated list value; negative when there is none.
int32_t WebOfferListItem(WebOfferRef* ref, char* out, int32_t size, const char* list, int32_t item);
// Copies the exit value (when out is given) and answers it as a decimal number.
int32_t WebOfferResult(WebOfferRef* ref, char* out, int32_t size);
void WebOfferClear(WebOfferRef* ref);

// Replaces $NAME$ references in text (of size bytes) by the percent-encoded
// values of those fields of record. Scanning goes on behind each inserted value.
// When secret is given it is set once a non-empty secret field (LKEY or a
// credit-card form field) was inserted. Returns the text's length.
int32_t WebOfferSubstitute(char* text, int32_t size, const char* record, bool* secret = nullptr);
