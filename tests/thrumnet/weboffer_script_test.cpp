// The web-offer engine on in-memory scripts: the block finder, the command walk,
// the records, actions, block removal, write-back, substitution and resources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "thrumnet/tagfield/tagfield.h"
#include "tusk/mem.h"
#include "thrumnet/weboffer/weboffer.h"
#include "thrumnet/weboffer/weboffer_internal.h"

namespace {

// The core heap that NetMemAlloc draws on, for the life of a test's engines.
class RamHeap {
 public:
  // Brings up the heaps just when no default heap exists yet and remembers that in mine_. A guard
  // created while another one is alive therefore finds the heap and owns nothing.
  RamHeap() : mine_(!MEM_heapExists(MEM_DEFAULT_HEAP)) {
    if (mine_) MEM_initRamHeap(MEM_RAM_HEAP_SIZE);
  }
  ~RamHeap() {
    // Releasing tears down all heaps at once, so a guard that did not create them must leave them
    // alone, or it would pull memory from under their owner.
    if (mine_) MEM_releaseAllHeaps();
  }

 private:
  bool mine_;
};

// An engine in caller-supplied memory with an area of the given size.
class Engine {
 public:
  // The size in bytes is rounded up to whole 8-byte words: a 300-byte area behind a 9,060-byte
  // record needs 9,360 bytes, or 1,170 words. The uint64_t elements also give the alignment that
  // WebOfferCreate insists on. The engine is told the exact byte count, not the rounded one.
  explicit Engine(int32_t area = 4096)
      : memory_((WEBOFFER_RECORD_SIZE + area + 7) / 8), ref_(WebOfferCreate(memory_.data(), WEBOFFER_RECORD_SIZE + area)) {}
  // The destructor body runs before the members go, so the engine is shut down while memory_ and
  // heap_ still exist. Members are built in declaration order, so heap_ and memory_ must stay
  // declared ahead of ref_.
  ~Engine() { WebOfferDestroy(ref_); }
  WebOfferRef* operator->() const { return ref_; }
  WebOfferRef* get() const { return ref_; }
  std::string script() const { return ref_->script; }
  // The command code the engine moves to, 0 when the offer is over.
  NetFourCC Next() const {
    const NetFourCC* command = WebOfferCommand(ref_);
    return command != nullptr ? *command : 0;
  }
  // Loads bytes (which may hold zeros) as the whole script.
  void Load(const std::string& bytes) {
    // Copies by length because resource data may contain zeros, at which WebOfferExecute's C
    // string would stop. Nothing is checked here: the bytes plus the closing zero must fit the
    // area, 4,096 bytes by default.
    memcpy(ref_->script, bytes.data(), bytes.size());
    ref_->script[bytes.size()] = 0;
    // Sets the walk to the first byte by hand, so neither the search for a startup block nor the
    // wrapping of URLs that WebOfferExecute does takes place.
    ref_->position = ref_->script;
  }

 private:
  RamHeap heap_;
  std::vector<uint64_t> memory_;
  WebOfferRef* ref_;
};

// Builds a resource as the finder expects it behind its block: "%$", eight hex digits of size,
// ':', one zero byte, then the raw data. Ten bytes of data give "%$0000000a:", which is 11
// characters and fits the 16-byte buffer with its zero.
std::string Resource(const std::string& data) {
  char header[16];
  snprintf(header, sizeof(header), "%%$%08x:", static_cast<unsigned>(data.size()));
  return std::string(header) + std::string(1, '\0') + data;
}

// Shared by many tests, which rely on its layout: startup is the third block, so starting there
// differs from starting at the top. The article stands between startup and promo, promo is last,
// and the label MENU is upper case while the jumps to it are not.
const std::string kMenuScript =
    "%{intro CMD=alrt TITLE=Hello BTN1-GOTO=menu\n%}\n"
    "%{MENU CMD=menu TITLE=Pick BTN1=One BTN1-GOTO=$quit BTN2=Two BTN2-GOTO=$exit=7\n%}\n"
    "%{startup CMD=news TITLE=News\n%}\n\n\nThe article.\nSecond line.\n"
    "%{promo CMD=prom TITLE=Code BTN1-GOTO=\"clear promo; goto menu;\" BTN2-GOTO=\"goto $next; exit 3\"\n%}\n";

// With caller memory the size covers record and area together. The record takes 9,060 bytes, so
// 9,316 would leave an area of 256 and is refused, while 9,317 leaves 257, the smallest accepted.
TEST(WebOfferCreate, AreaSizesAndMemory) {
  RamHeap heap;
  std::vector<uint64_t> memory(2000);
  EXPECT_EQ(WebOfferCreate(memory.data(), 9316), nullptr);
  WebOfferRef* ref = WebOfferCreate(memory.data(), 9317);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->areaSize, 257);
  EXPECT_EQ(ref->script, reinterpret_cast<char*>(memory.data()) + WEBOFFER_RECORD_SIZE);
  EXPECT_EQ(ref->ownMemory, nullptr);
  EXPECT_EQ(WebOfferCommand(ref), nullptr);  // no position before a script
  WebOfferDestroy(ref);
  // The size would do here, but the address is one byte off its alignment, and that alone makes
  // the call fail.
  EXPECT_EQ(WebOfferCreate(reinterpret_cast<char*>(memory.data()) + 1, 9400), nullptr);
  EXPECT_EQ(WebOfferCreate(memory.data(), -5), nullptr);

  // Without caller memory the second argument is the size of the area alone: 300 is accepted and
  // comes back as areaSize, although it is far below the 9,317 needed above. The engine then
  // allocates for itself, which is why the heap guard has to exist first.
  WebOfferRef* own = WebOfferCreate(nullptr, 300);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own->ownMemory, nullptr);
  EXPECT_EQ(own->areaSize, 300);
  EXPECT_EQ(WebOfferDestroy(own), 0);
  EXPECT_EQ(WebOfferDestroy(nullptr), 0);
}

// Names with '$' are looked up relative to the start pointer, while plain labels match as a whole
// and without regard to case. An empty name finds the block whose label is blank.
TEST(WebOfferFinder, SpecialNamesAndLabels) {
  Engine engine;
  const std::string text = "lead %{first A=1%}body%{*pic URL=x%}" + Resource("ab%{c") + "%{ nolabel%}tail";
  engine.Load(text);
  char* s = engine->script;
  // The offsets come out as 5 for first, 22 for *pic, 36 for its resource and 53 for the
  // unlabelled block. The resource spans 17 bytes: 11 of header, one zero and five of data. The
  // whole text is 69 bytes long, which is where "$next" from the last block and "$last" end up.
  const size_t first = text.find("%{first");
  const size_t pic = text.find("%{*pic");
  const size_t resource = text.find("%$");
  const size_t nolabel = text.find("%{ nolabel");
  const struct {
    const char* name;
    char* start;
    ptrdiff_t expected;  // -1: none
  } cases[] = {
      {"$head", s, static_cast<ptrdiff_t>(first)},
      {"$tail", s, static_cast<ptrdiff_t>(text.find("%}body"))},
      {"$next", s + first, static_cast<ptrdiff_t>(pic)},
      {"$next", s + pic, static_cast<ptrdiff_t>(nolabel)},  // the resource's "%{" is skipped
      {"$next", s + nolabel, static_cast<ptrdiff_t>(text.size())},
      {"$last", s, static_cast<ptrdiff_t>(text.size())},
      {"$incl", s, static_cast<ptrdiff_t>(pic)},
      {"$rsrc", s + pic, static_cast<ptrdiff_t>(resource)},
      {"$rsrc", s, -1},  // the first block owns no resource
      {"FIRST", s, static_cast<ptrdiff_t>(first)},
      {"*PIC", s, static_cast<ptrdiff_t>(pic)},
      {"fir", s, -1},
      {"c", s, -1},  // text inside a resource is never a block
      {"", s, static_cast<ptrdiff_t>(nolabel)},
  };
  for (const auto& c : cases) {
    // The start pointer matters for "$next", "$tail" and "$rsrc": "$rsrc" from *pic finds the
    // resource, but from the script's start, with first as the block, it finds none.
    char* found = WebOfferFindBlock(engine.get(), c.start, c.name);
    if (c.expected < 0) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      EXPECT_EQ(found, s + c.expected) << c.name;
    }
  }
}

// A resource header is believed only if its digits, its ':' and its size hold up, since the finder
// uses the size to jump over the data. A wrong size would send it outside the area.
TEST(WebOfferFinder, ResourceSizesAreCheckedAgainstTheArea) {
  const struct {
    std::string header;
    bool valid;
  } cases[] = {
      {"%$00000004:", true},
      {"%$0000000g:", false},  // not a hex digit
      {"%$00000004;", false},  // no ':'
      {"%$ffffffff:", false},  // data would pass the area's end
      {"%$00001000:", false},  // still past the end of a 4,096-byte area
  };
  for (const auto& c : cases) {
    Engine engine;
    // The block takes 17 bytes and the header with its zero 12, so the data starts at offset 29. A
    // size of 0x1000 would then reach to 4,125, past the 4,096 bytes available.
    const std::string text = "%{img TYPE=GIF8%}" + c.header + std::string(1, '\0') + "DATA%{after CMD=alrt%}";
    engine.Load(text);
    char* after = WebOfferFindLabel(engine.get(), "after");
    char* last = WebOfferTextEnd(engine.get(), engine->script);
    if (c.valid) {
      EXPECT_EQ(after, engine->script + text.find("%{after")) << c.header;
      EXPECT_EQ(WebOfferResource(engine.get(), nullptr, "img"), NetCode("GIF8"));
    } else {
      // A bad header ends the text at its own '%', offset 17. Whatever follows cannot be reached
      // any more, and img counts as having no resource.
      EXPECT_EQ(after, nullptr) << c.header;
      EXPECT_EQ(last, engine->script + text.find("%$")) << c.header;
      EXPECT_EQ(WebOfferResource(engine.get(), nullptr, "img"), 0u) << c.header;
    }
  }
}

// The startup block wins over intro, although intro stands first. Without a startup label the
// first block is taken as it is, even one with no CMD: the walk does not move on to b.
TEST(WebOfferExecute, StartsAtStartupOrFirstBlock) {
  Engine engine;
  WebOfferExecute(engine.get(), kMenuScript.c_str());
  EXPECT_EQ(engine.Next(), WEBOFFER_CMD_NEWS);

  WebOfferExecute(engine.get(), "%{a CMD=menu%}%{b CMD=alrt%}");
  EXPECT_EQ(engine.Next(), WEBOFFER_CMD_MENU);

  WebOfferExecute(engine.get(), "%{data X=1%}%{b CMD=alrt%}");
  EXPECT_EQ(engine.Next(), 0u);
  EXPECT_EQ(WebOfferUpdate(engine.get()), 1);  // the position still stands on the data block
}

// The text handed to WebOfferExecute may be a plain URL, which gets wrapped into a one-block http
// script, or a script that opens with a '*' block, which gets a boot block put in front.
TEST(WebOfferExecute, TextFormsAndLimits) {
  Engine engine(300);
  WebOfferExecute(engine.get(), "https://127.0.0.1/offer?x=1");
  EXPECT_EQ(engine.script(), "%{ CMD=http SUCCESS-GOTO=\"$home\" URL-GET=https://127.0.0.1/offer?x=1\n%}");
  EXPECT_EQ(engine.Next(), WEBOFFER_CMD_HTTP);

  WebOfferExecute(engine.get(), "%{*img URL=http://127.0.0.1/a%}%{startup CMD=alrt%}");
  const std::string boot = "%{ CMD=http SUCCESS-GOTO=\"$home\" URL-FAKE=1\n%}";
  EXPECT_EQ(engine.script(), boot);
  // The original script is kept behind the boot block's closing zero, hence the extra 1. Seen as a
  // string, the script is the boot block alone.
  EXPECT_EQ(std::string(engine->script + boot.size() + 1), "%{*img URL=http://127.0.0.1/a%}%{startup CMD=alrt%}");

  // 300 characters need a 301st byte for the zero, one more than the area has. The script is then
  // emptied rather than cut short, and WebOfferUpdate reports -1 for an offer that is over.
  std::string tooLong(300, 'x');
  WebOfferExecute(engine.get(), tooLong.c_str());
  EXPECT_EQ(engine.script(), "");
  EXPECT_EQ(engine.Next(), 0u);
  EXPECT_EQ(WebOfferUpdate(engine.get()), -1);
}

// Each of these scripts makes the command walk give up with no command instead of running on. The
// last one shows the limit on jumps, which also stops scripts whose gotos form a loop.
TEST(WebOfferCommand, BadBlocksEndTheWalk) {
  const char* scripts[] = {
      "%{%}",                           // empty content
      "%{x CMD=alrt TITLE=no end",      // no "%}"
      "%{x TITLE=no command%}",         // no CMD
      "%{a CMD=goto GOTO=b%}%{b CMD=goto GOTO=c%}%{c CMD=goto GOTO=d%}%{d CMD=goto GOTO=e%}"
      "%{e CMD=goto GOTO=f%}%{f CMD=alrt%}",  // five gotos in a row
  };
  for (const char* script : scripts) {
    Engine engine;
    WebOfferExecute(engine.get(), script);
    EXPECT_EQ(engine.Next(), 0u) << script;
  }
  // The 1,000 spare bytes let the whole text into the area, so a refusal below comes from the
  // limit on a block's content and not from loading the script.
  Engine engine(WEBOFFER_FIELDS_SIZE + 1000);
  // The fixed part "x CMD=alrt T=" is 13 characters long, so filling up with the limit minus 13
  // gives content of exactly 8,192 bytes, and minus 14 gives one less.
  std::string big = "%{x CMD=alrt T=" + std::string(WEBOFFER_FIELDS_SIZE - 13, 'a') + "%}";
  WebOfferExecute(engine.get(), big.c_str());
  EXPECT_EQ(engine.Next(), 0u);  // content of 8,192 bytes
  big = "%{x CMD=alrt T=" + std::string(WEBOFFER_FIELDS_SIZE - 14, 'a') + "%}";
  WebOfferExecute(engine.get(), big.c_str());
  EXPECT_EQ(engine.Next(), WEBOFFER_CMD_ALERT);  // 8,191 bytes fit

  // The walk goes from a over b to c, which has no GOTO and so falls back on DEFAULT-GOTO, and
  // then backwards to b. The "B" matches the label b despite its case.
  WebOfferExecute(engine.get(), "%{a CMD=goto GOTO=c%}%{b CMD=alrt%}%{c CMD=goto DEFAULT-GOTO=B%}");
  EXPECT_EQ(engine.Next(), WEBOFFER_CMD_ALERT);
  // Text behind a goto block cuts nothing off: the jump finds the blocks behind it.
  WebOfferExecute(engine.get(), "%{a CMD=goto GOTO=c%}never shown%{b CMD=alrt%}%{c CMD=menu%}");
  EXPECT_EQ(engine.Next(), WEBOFFER_CMD_MENU);
}

// Walks three blocks whose buttons have no GOTO, so choosing button 1 simply moves on to the
// following block. Each record is read after Next() has made its block the current command.
TEST(WebOfferRecords, ButtonsColoursAndDefaults) {
  Engine engine;
  const std::string longText(50, 'L');
  const std::string script = "%{a CMD=alrt TITLE=\"Big deal\" MESG=Hi BTN2=^Buy BTN3=" + longText +
                             " IMAGE=*pic MESG-RGB=255.0.0%}"
                             "%{b CMD=http MESG-RGB=128.255.0.0 BTN1=Cancel%}"
                             "%{c CMD=prom MESG-RGB=0.0.0 PROMO=ABC K-TITLE=Code STYLE=2%}";
  WebOfferExecute(engine.get(), script.c_str());
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_ALERT);
  WebOfferAlert alert;
  WebOfferGetAlert(engine.get(), &alert);
  EXPECT_STREQ(alert.title, "Big deal");
  EXPECT_STREQ(alert.message, "Hi");
  EXPECT_STREQ(alert.image, "*pic");
  // An alert without BTN1 gets "OK" with a blank as its flag. A leading '^' is moved from the text
  // into the flag, and a flag of 0 marks a button that does not exist.
  EXPECT_EQ(alert.buttons[0].flag, ' ');
  EXPECT_STREQ(alert.buttons[0].text, "OK");
  EXPECT_EQ(alert.buttons[1].flag, '^');
  EXPECT_STREQ(alert.buttons[1].text, "Buy");
  EXPECT_EQ(std::string(alert.buttons[2].text), longText.substr(0, 39));
  EXPECT_EQ(alert.buttons[3].flag, 0);
  EXPECT_EQ(alert.color.red, 255);
  EXPECT_EQ(alert.color.green, 0);
  EXPECT_EQ(alert.color.alpha, 255);

  WebOfferAction(engine.get(), 1);
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_HTTP);
  WebOfferBusy busy;
  WebOfferGetBusy(engine.get(), &busy);
  EXPECT_STREQ(busy.message, "PLEASE WAIT");
  EXPECT_STREQ(busy.button.text, "Cancel");
  EXPECT_EQ(busy.color.red, 255);
  EXPECT_EQ(busy.color.alpha, 128);

  WebOfferAction(engine.get(), 1);
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_PROMO);
  WebOfferPromo promo;
  WebOfferGetPromo(engine.get(), &promo);
  EXPECT_STREQ(promo.promoCode, "ABC");
  EXPECT_STREQ(promo.codeTitle, "Code");
  EXPECT_EQ(promo.style, 2);
  // Black written as 0.0.0 is the exception to the full alpha of three-part colours: the record
  // comes out all zero, alpha included.
  const WebOfferColor zero = {0, 0, 0, 0};
  EXPECT_EQ(memcmp(&promo.color, &zero, sizeof(zero)), 0);
}

TEST(WebOfferRecords, CreditFormReadAndWrittenBack) {
  Engine engine;
  WebOfferExecute(engine.get(),
                  "%{card CMD=card TITLE=Pay COUNTRYLIST=\"United States\",Canada EXPIRYYEAR=\" +2009\" "
                  "BTN1=Send BTN1-GOTO=done%}%{done CMD=alrt%}");
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_CREDIT);
  WebOfferCredit credit;
  WebOfferGetCredit(engine.get(), &credit);
  // The script gives no month and no range of years, so these are the engine's defaults. The year
  // is quoted with a blank and a plus sign in front, and both are skipped when the number is read.
  EXPECT_EQ(credit.expiryMonth, 1);
  EXPECT_EQ(credit.expiryYear, 2009);
  EXPECT_EQ(credit.firstYear, 2006);
  EXPECT_EQ(credit.lastYear, 2015);
  EXPECT_STREQ(credit.cardList, "UNKNOWN");
  char item[64];
  // Items count from 0 and the result is the item's length, so index 1 yields 6 for "Canada".
  // Quotes keep "United States" together and are dropped from the copy. An index past the end
  // gives a negative result.
  EXPECT_EQ(WebOfferListItem(engine.get(), item, sizeof(item), credit.countryList, 1), 6);
  EXPECT_STREQ(item, "Canada");
  EXPECT_GT(WebOfferListItem(engine.get(), item, sizeof(item), credit.countryList, 0), 0);
  EXPECT_STREQ(item, "United States");
  EXPECT_LT(WebOfferListItem(engine.get(), item, sizeof(item), credit.countryList, 2), 0);
  EXPECT_EQ(WebOfferListItem(engine.get(), item, sizeof(item), credit.cardList, 0), 7);

  snprintf(credit.firstName, sizeof(credit.firstName), "Ann Lee");
  snprintf(credit.cardNumber, sizeof(credit.cardNumber), "4111111111111111");
  credit.expiryMonth = 12;
  WebOfferSetCredit(engine.get(), &credit);
  WebOfferAction(engine.get(), 1);
  // The answers and the choice now stand in the script.
  const char* block = WebOfferFindLabel(engine.get(), "card");
  ASSERT_NE(block, nullptr);
  char text[64];
  // The label's address points at the "%{", so 2 is added to hand the tag functions the block's
  // content.
  TagFieldGetString(TagFieldFind(block + 2, "FIRSTNAME"), text, sizeof(text), "");
  EXPECT_STREQ(text, "Ann Lee");
  EXPECT_EQ(TagFieldGetNumber(TagFieldFind(block + 2, "EXPIRYMONTH"), 0), 12);
  EXPECT_EQ(TagFieldGetNumber(TagFieldFind(block + 2, "ACTION"), 0), 1);
  EXPECT_EQ(engine.Next(), WEBOFFER_CMD_ALERT);
}

// Both buttons end the offer, but differently: after $quit WebOfferUpdate gives -1, while $exit=7
// leaves it at 1 with a value to fetch through WebOfferResult. A caller must look at both, since
// Next() is 0 in either case.
TEST(WebOfferActions, QuitAndExitValues) {
  Engine engine;
  WebOfferExecute(engine.get(), kMenuScript.c_str());
  WebOfferGoto(engine.get(), "menu");
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_MENU);
  WebOfferAction(engine.get(), 1);
  EXPECT_EQ(WebOfferUpdate(engine.get()), -1);
  EXPECT_EQ(engine.Next(), 0u);

  WebOfferExecute(engine.get(), kMenuScript.c_str());
  WebOfferGoto(engine.get(), "MeNu");
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_MENU);
  WebOfferAction(engine.get(), 2);
  EXPECT_EQ(WebOfferUpdate(engine.get()), 1);
  EXPECT_EQ(engine.Next(), 0u);
  char text[8];
  EXPECT_EQ(WebOfferResult(engine.get(), text, sizeof(text)), 7);
  EXPECT_STREQ(text, "7");
}

TEST(WebOfferActions, ListsRunInOrder) {
  Engine engine;
  WebOfferExecute(engine.get(), kMenuScript.c_str());
  WebOfferGoto(engine.get(), "promo");
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_PROMO);
  // The first step removes the very block that holds this list, and the goto behind it must still
  // run. The list therefore cannot depend on the block's text staying in place.
  WebOfferAction(engine.get(), 1);  // clear promo; goto menu;
  EXPECT_EQ(WebOfferFindLabel(engine.get(), "promo"), nullptr);
  EXPECT_EQ(engine.script().find("%{promo"), std::string::npos);
  EXPECT_EQ(engine.Next(), WEBOFFER_CMD_MENU);

  WebOfferExecute(engine.get(), kMenuScript.c_str());
  WebOfferGoto(engine.get(), "promo");
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_PROMO);
  WebOfferAction(engine.get(), 2);  // goto $next; exit 3  -- text after the last ';' is ignored
  char text[8];
  // The exit was never carried out, so the result is 0 and not 3. Each command in a list needs its
  // own closing ';' to count.
  EXPECT_EQ(WebOfferResult(engine.get(), text, sizeof(text)), 0);
  EXPECT_EQ(WebOfferUpdate(engine.get()), -1);  // promo was the last block
}

// Removing a block closes the gap, so a position behind it has to move along. Blocks a and b are
// 14 bytes each and b owns the four bytes "body", so c slides from offset 32 to 14, and the
// position with it.
TEST(WebOfferActions, RemovingBlocksMovesThePosition) {
  Engine engine;
  WebOfferExecute(engine.get(), "%{a CMD=alrt%}%{b CMD=alrt%}body%{c CMD=menu%}");
  char* c = WebOfferFindLabel(engine.get(), "c");
  engine->position = c;
  WebOfferClearBlocks(engine.get(), "B");
  EXPECT_EQ(engine.script(), "%{a CMD=alrt%}%{c CMD=menu%}");
  EXPECT_EQ(engine->position, WebOfferFindLabel(engine.get(), "c"));

  // Offset 20 is six bytes into c. When the block under the position vanishes, the position falls
  // back to where that block began, 14, which is now the end of the text.
  engine->position = engine->script + 20;  // inside c
  WebOfferClearBlocks(engine.get(), "c");
  EXPECT_EQ(engine.script(), "%{a CMD=alrt%}");
  EXPECT_EQ(engine->position, engine->script + 14);
  WebOfferClearBlocks(engine.get(), "nothing");
  EXPECT_EQ(engine.script(), "%{a CMD=alrt%}");
}

// Choices count from 1, so 0 and -1 lie below the range and 25 above it. A bad choice ends the
// offer instead of being ignored.
TEST(WebOfferActions, ChoicesOutsideTheRangeEmptyTheScript) {
  for (int32_t choice : {0, 25, -1}) {
    Engine engine;
    WebOfferExecute(engine.get(), kMenuScript.c_str());
    ASSERT_EQ(engine.Next(), WEBOFFER_CMD_NEWS);
    WebOfferAction(engine.get(), choice);
    EXPECT_EQ(engine.script(), "") << choice;
    EXPECT_EQ(WebOfferUpdate(engine.get()), -1);
    EXPECT_EQ(engine.Next(), 0u);
  }
}

// The two blocks take 26 and 14 bytes, and 230 blanks bring the text to 270. With its zero that
// leaves 29 of the 300 bytes, too few for the long promo code, and the offer ends rather than run
// with half an answer.
TEST(WebOfferActions, WriteBackThatDoesNotFitEmptiesTheScript) {
  Engine engine(300);
  std::string script = "%{a CMD=prom BTN1-GOTO=b%}%{b CMD=alrt%}" + std::string(230, ' ');
  WebOfferExecute(engine.get(), script.c_str());
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_PROMO);
  WebOfferPromo promo = {};
  snprintf(promo.promoCode, sizeof(promo.promoCode), "%s", std::string(60, 'P').c_str());
  WebOfferSetPromo(engine.get(), &promo);
  WebOfferAction(engine.get(), 1);
  EXPECT_EQ(engine.script(), "");
  EXPECT_EQ(engine.Next(), 0u);
}

TEST(WebOfferNewsBody, CutOffUntilTheActionIsTaken) {
  Engine engine;
  WebOfferExecute(engine.get(), kMenuScript.c_str());
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_NEWS);
  WebOfferNews news;
  WebOfferGetNews(engine.get(), &news);
  // The blank lines right behind the startup block are not part of the body, which starts at the
  // first printable character and runs up to the next block.
  EXPECT_STREQ(news.body, "The article.\nSecond line.\n");
  EXPECT_EQ(news.body[strlen(news.body) + 1], '{');  // a zero stands in for the next block's '%'
  EXPECT_EQ(WebOfferUpdate(engine.get()), 1);      // the cut is no end of the offer
  WebOfferAction(engine.get(), 1);                 // no BTN1-GOTO: on to the next block
  EXPECT_NE(engine.script().find("Second line.\n%{promo"), std::string::npos);
  EXPECT_EQ(engine.Next(), WEBOFFER_CMD_PROMO);
  // The current command is now promo, which has no article behind it, so the same call yields an
  // empty string rather than the old body.
  WebOfferGetNews(engine.get(), &news);
  EXPECT_STREQ(news.body, "");
}

TEST(WebOfferResource, FoundByLabelWhileABodyIsCut) {
  Engine engine;
  // The length is given because the data contains a zero, at which the plain string constructor
  // would stop after six bytes.
  const std::string data("GIF89a\0\r\n\x01", 10);
  const std::string text = "%{startup CMD=news IMAGE=*logo%}Body text\n%{*logo UUU=x TYPE=GIF8%}" + Resource(data) +
                           "%{*empty TYPE=BIGF%}" + Resource("") + "%{x CMD=alrt%}";
  engine.Load(text);
  engine->position = engine->script;
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_NEWS);
  WebOfferResourceInfo info;
  // The news body is cut with a zero exactly where *logo begins, so the lookup has to undo the cut
  // for its search and restore it afterwards.
  EXPECT_EQ(WebOfferResource(engine.get(), &info, "*LOGO"), NetCode("GIF8"));
  EXPECT_EQ(info.size, 10);
  ASSERT_NE(info.data, nullptr);
  EXPECT_EQ(std::string(info.data, 10), data);
  EXPECT_EQ(info.block, engine->script + text.find("%{*logo"));
  // An empty resource still returns its type but has no data pointer. Callers must judge success
  // by the returned code, not by info.data.
  EXPECT_EQ(WebOfferResource(engine.get(), &info, "*empty"), NetCode("BIGF"));
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.data, nullptr);
  // An empty label and names with '$', which the block finder understands, are refused here, and
  // so is a block that owns no resource. The info record is cleared on failure, so nothing from
  // the previous lookup lingers.
  for (const char* label : {"", "$rsrc", "startup", "missing"}) {
    EXPECT_EQ(WebOfferResource(engine.get(), &info, label), 0u) << label;
    EXPECT_EQ(info.block, nullptr);
  }
  EXPECT_EQ(WebOfferResource(engine.get(), nullptr, nullptr), 0u);
  WebOfferNews news;
  WebOfferGetNews(engine.get(), &news);
  EXPECT_STREQ(news.body, "Body text\n");  // the cut is back in place
}

// The text is rewritten in place and the new length returned. Names ignore case, unknown and empty
// names vanish, trailing blanks of a value are dropped, and a single '$' without a partner stays
// as it is.
TEST(WebOfferSubstitute, ValuesArePercentEncoded) {
  char record[256] = {};
  TagFieldSetString(record, sizeof(record), "PERS", "Bob & Co/?#x");
  TagFieldSetString(record, sizeof(record), "LANG", "en");
  TagFieldSetString(record, sizeof(record), "SELF", "a$SELF$b");
  TagFieldSetString(record, sizeof(record), "PAD", "x  ");
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"http://h/p?n=$PERS$&l=$LANG$", "http://h/p?n=Bob%20%26%20Co%2F%3F%23x&l=en"},
      {"http://h/$$x", "http://h/x"},
      {"a$MISSING$b", "ab"},
      {"$SELF$", "a%24SELF%24b"},
      {"$pad$|", "x|"},
      {"no names", "no names"},
      {"one $ only", "one $ only"},
  };
  for (const auto& c : cases) {
    char text[128];
    snprintf(text, sizeof(text), "%s", c.text);
    EXPECT_EQ(WebOfferSubstitute(text, sizeof(text), record), static_cast<int32_t>(strlen(c.expected)));
    EXPECT_STREQ(text, c.expected) << c.text;
  }
}

TEST(WebOfferSubstitute, ScansOnBehindInsertedValues) {
  char record[256] = {};
  // The value of A looks like a name itself. Its '$' signs are encoded as %24 and the scan goes on
  // behind them, so a value cannot pull in another field or start an endless expansion.
  TagFieldSetString(record, sizeof(record), "A", "$B$");
  TagFieldSetString(record, sizeof(record), "B", "bee");
  char text[64] = "$A$-$B$";
  WebOfferSubstitute(text, sizeof(text), record);
  EXPECT_STREQ(text, "%24B%24-bee");

  TagFieldSetString(record, sizeof(record), "C", "cccc");
  char small[16] = "$C$$C$";  // the second value would reach the size
  // The first value fits, as 6 characters standing plus 4 make 10, below 11. After it 7 stand, and
  // 7 plus 4 reach 11, so the second name stays, even though the finished text would have had just
  // 8 characters.
  WebOfferSubstitute(small, 11, record);
  EXPECT_STREQ(small, "cccc$C$");
}

TEST(WebOfferSubstitute, ReportsSecrets) {
  char record[256] = {};
  TagFieldSetString(record, sizeof(record), "LKEY", "k3y");
  // The field exists but is empty, so inserting it reveals nothing and the flag stays false.
  TagFieldSetString(record, sizeof(record), "CARDNUMBER", "");
  TagFieldSetString(record, sizeof(record), "PERS", "bob");
  const struct {
    const char* text;
    bool secret;
  } cases[] = {{"u?k=$lkey$", true}, {"u?c=$CARDNUMBER$", false}, {"u?p=$PERS$", false}};
  for (const auto& c : cases) {
    char text[64];
    snprintf(text, sizeof(text), "%s", c.text);
    bool secret = false;
    WebOfferSubstitute(text, sizeof(text), record, &secret);
    EXPECT_EQ(secret, c.secret) << c.text;
  }
}

TEST(WebOfferSetup, ParametersRecord) {
  Engine engine;
  WebOfferParams params = {};
  snprintf(params.pers, sizeof(params.pers), "Bob Smith");
  snprintf(params.plat, sizeof(params.plat), "psp");
  // Filling the whole field leaves no closing zero, so the setup must stop at the field's width
  // and not read on into its neighbours. Three characters arrive in the record.
  memset(params.lang, 'x', sizeof(params.lang));  // not terminated within its width
  params.mem = 42;
  int32_t length = WebOfferSetup(engine.get(), &params);
  EXPECT_EQ(length, static_cast<int32_t>(strlen(engine->params)));
  char text[32];
  TagFieldGetString(TagFieldFind(engine->params, "PERS"), text, sizeof(text), "");
  EXPECT_STREQ(text, "Bob Smith");
  TagFieldGetString(TagFieldFind(engine->params, "LANG"), text, sizeof(text), "");
  EXPECT_STREQ(text, "xxx");
  EXPECT_EQ(TagFieldGetNumber(TagFieldFind(engine->params, "MEM"), 0), 42);
  // LKEY was left empty in the parameters and still gets a field, so being present does not mean
  // that it has a value.
  EXPECT_NE(TagFieldFind(engine->params, "LKEY"), nullptr);
}

// WebOfferHttp is valid only while the current command is an http block. Called on the news block,
// it ends the offer by emptying the script.
TEST(WebOfferHttp, OnOtherCommandsEmptiesTheScript) {
  Engine engine;
  WebOfferExecute(engine.get(), kMenuScript.c_str());
  ASSERT_EQ(engine.Next(), WEBOFFER_CMD_NEWS);
  WebOfferHttp(engine.get());
  EXPECT_EQ(engine.script(), "");
  EXPECT_EQ(WebOfferUpdate(engine.get()), -1);
}

}  // namespace
