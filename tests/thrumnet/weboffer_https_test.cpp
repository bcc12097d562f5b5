// A web offer's credit-card form answered and posted over https to the SSL 3.0
// test server (tools/ssl3_server.py on 127.0.0.1), which logs the request and
// answers with more script.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "ssl_test_peer.h"
#include "thrumnet/proto/protossl.h"
#include "thrumnet/tagfield/tagfield.h"
#include "thrumnet/weboffer/weboffer.h"

namespace {

using ssltest::ReadFile;
using ssltest::ServerProcess;
using ssltest::TestCertificates;
using ssltest::WriteFile;

// The form values the user enters; blanks, quotes, commas, '%' and '=' must
// survive the trip through the script and the POST body.
struct CardAnswers {
  const char* firstName = "Bob";
  const char* lastName = "Smith";
  const char* nameOnCard = "Bob \"Bobby\" Smith";
  const char* address1 = "1 Main St, Apt 5";
  const char* address2 = "c/o 100% = sure";
  const char* city = "Springfield";
  const char* state = "OR";
  const char* postcode = "97477";
  const char* email = "bob@test.invalid";
  const char* cardNumber = "378282246310005";
  int32_t expiryMonth = 11;
  int32_t expiryYear = 2012;
};

// One request as the server read it.
struct Request {
  std::string line;
  std::string header;
  std::string body;
};

Request ParseRequest(const std::string& raw) {
  Request request;
  const size_t lineEnd = raw.find("\r\n");
  const size_t headerEnd = raw.find("\r\n\r\n");
  if (lineEnd == std::string::npos || headerEnd == std::string::npos) {
    return request;
  }
  request.line = raw.substr(0, lineEnd);
  request.header = raw.substr(lineEnd + 2, headerEnd - lineEnd);
  request.body = raw.substr(headerEnd + 4);
  return request;
}

// The value of a field that the record holds exactly once; "<missing>" or
// "<repeated>" otherwise.
std::string OnlyValue(const std::string& record, const char* key) {
  std::vector<char> copy(record.begin(), record.end());
  copy.push_back(0);
  char value[256];
  if (TagFieldGetString(TagFieldFind(copy.data(), key), value, sizeof(value), nullptr) < 0) {
    return "<missing>";
  }
  TagFieldDelete(copy.data(), key);
  return TagFieldFind(copy.data(), key) == nullptr ? value : "<repeated>";
}

class WebOfferHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ssltest::NetworkUp();
    ASSERT_TRUE(TestCertificates::Get().ok());
    TestCertificates::Get().Install();
    dir_ = ssltest::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    ref_ = WebOfferCreate(memory_.data(), static_cast<int32_t>(memory_.size() * sizeof(memory_[0])));
    ASSERT_NE(ref_, nullptr);
    WebOfferParams params = {};
    snprintf(params.pers, sizeof(params.pers), "Bob Smith");
    snprintf(params.lkey, sizeof(params.lkey), "LK-7f3a-91c2");
    snprintf(params.lang, sizeof(params.lang), "en");
    ASSERT_GT(WebOfferSetup(ref_, &params), 0);
  }
  void TearDown() override {
    WebOfferDestroy(ref_);
    server_.reset();
    ssltest::Run({"/bin/rm", "-rf", dir_});
    ProtoSslSetAuthorities(nullptr);
    PlatformClockSetManual(false);  // the layer's idle thread ends on real time
    ssltest::NetworkDown();
  }

  // The server answers every connection with this reply; certificate "127.0.0.1"
  // matches the URL's host, "localhost" does not.
  void Serve(const std::string& reply, const std::string& certificate = "127.0.0.1") {
    const TestCertificates& certs = TestCertificates::Get();
    WriteFile(dir_ + "/reply", reply);
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TOOLS_DIR) + "/ssl3_server.py", "--cert", certs.Path(certificate + ".pem"),
        "--key", certs.Path(certificate + ".key"), "--reply", dir_ + "/reply", "--request-log", dir_ + "/requests",
        "--idle-exit", "10"});
    ASSERT_GT(server_->port(), 0);
  }
  std::string Logged() const { return ReadFile(dir_ + "/requests"); }

  // A card form whose Pay button posts its answers, and the engine's key, to the
  // URL given.
  static std::string CardScript(const std::string& url) {
    return "%{card CMD=card TITLE=Pay MESG=\"Card details\" CARDLIST=VISA,AMEX COUNTRYLIST=US,CA BTN1=Pay "
           "BTN1-GOTO=paycard BTN2=Back BTN2-GOTO=$exit=back%}\n"
           "%{paycard CMD=http URL-POST=" + url + " INCL=card PARM1=card.CARDNUMBER DISP=0 SUCCESS-GOTO=$http "
           "FAILURE-GOTO=$exit=failed TIMEOUT-GOTO=$exit=late%}\n";
  }

  // Shows the form, fills it in as a user would, presses Pay and starts the fetch.
  void AnswerAndPay(const std::string& script, const CardAnswers& answers) {
    WebOfferExecute(ref_, script.c_str());
    ASSERT_EQ(WebOfferUpdate(ref_), 1);
    ASSERT_EQ(Next(), WEBOFFER_CMD_CREDIT);
    WebOfferCredit credit;
    WebOfferGetCredit(ref_, &credit);
    ASSERT_STREQ(credit.title, "Pay");
    snprintf(credit.firstName, sizeof(credit.firstName), "%s", answers.firstName);
    snprintf(credit.lastName, sizeof(credit.lastName), "%s", answers.lastName);
    snprintf(credit.nameOnCard, sizeof(credit.nameOnCard), "%s", answers.nameOnCard);
    snprintf(credit.address1, sizeof(credit.address1), "%s", answers.address1);
    snprintf(credit.address2, sizeof(credit.address2), "%s", answers.address2);
    snprintf(credit.city, sizeof(credit.city), "%s", answers.city);
    snprintf(credit.state, sizeof(credit.state), "%s", answers.state);
    snprintf(credit.postcode, sizeof(credit.postcode), "%s", answers.postcode);
    snprintf(credit.email, sizeof(credit.email), "%s", answers.email);
    snprintf(credit.cardNumber, sizeof(credit.cardNumber), "%s", answers.cardNumber);
    ASSERT_GT(WebOfferListItem(ref_, credit.country, sizeof(credit.country), credit.countryList, 1), 0);
    ASSERT_GT(WebOfferListItem(ref_, credit.cardType, sizeof(credit.cardType), credit.cardList, 1), 0);
    credit.expiryMonth = answers.expiryMonth;
    credit.expiryYear = answers.expiryYear;
    WebOfferSetCredit(ref_, &credit);
    WebOfferAction(ref_, 1);
    ASSERT_EQ(Next(), WEBOFFER_CMD_HTTP);
    WebOfferHttp(ref_);
  }

  // Polls the engine until it is no longer busy; real time only lets the peer
  // answer (the handshake's RSA work is slow under the sanitizers), the engine's
  // clock stands still.
  int32_t Settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      const int32_t result = WebOfferUpdate(ref_);
      if (result != 0) return result;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return 0;
  }
  NetFourCC Next() {
    const NetFourCC* command = WebOfferCommand(ref_);
    return command != nullptr ? *command : 0;
  }
  std::string Exit() {
    char text[64];
    WebOfferResult(ref_, text, sizeof(text));
    return text;
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  PlatformManualClock clock_;
  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
  std::vector<uint64_t> memory_ = std::vector<uint64_t>(40000);
  WebOfferRef* ref_ = nullptr;
};

std::string Reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string Ok(const std::string& body) { return Reply("200 OK", body); }

TEST_F(WebOfferHttps, CardFormIsPostedOverSslAndTheReplyRuns) {
  const std::string answer = "%{paid CMD=alrt TITLE=Paid MESG=\"Order 42 placed\" BTN1=Done BTN1-GOTO=$exit=7%}";
  Serve(Ok(answer));
  const CardAnswers answers;
  AnswerAndPay(CardScript(Url("/pay?who=$PERS$")), answers);
  ASSERT_EQ(Settle(), 1);

  const Request request = ParseRequest(Logged());
  EXPECT_EQ(request.line, "POST /pay?who=Bob%20Smith HTTP/1.1");
  EXPECT_NE(request.header.find("Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request.header.find("Content-Length: " + std::to_string(request.body.size()) + "\r\n"),
            std::string::npos);
  const std::string& body = request.body;
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.find('\0'), std::string::npos);
  const struct {
    const char* key;
    std::string value;
  } fields[] = {
      {"FIRSTNAME", answers.firstName},
      {"LASTNAME", answers.lastName},
      {"NAMEONCARD", answers.nameOnCard},
      {"ADDRESS1", answers.address1},
      {"ADDRESS2", answers.address2},
      {"CITY", answers.city},
      {"STATE", answers.state},
      {"POSTCODE", answers.postcode},
      {"COUNTRY", "CA"},
      {"EMAIL", answers.email},
      {"CARDTYPE", "AMEX"},
      {"CARDNUMBER", answers.cardNumber},
      {"EXPIRYMONTH", std::to_string(answers.expiryMonth)},
      {"EXPIRYYEAR", std::to_string(answers.expiryYear)},
      {"card.CARDNUMBER", answers.cardNumber},  // PARM1
      {"LKEY", "LK-7f3a-91c2"},                 // the engine's key goes out over https
      {"PERS", "Bob Smith"},
      {"ACTION", "1"},
      {"INCL", "card"},
  };
  for (const auto& field : fields) {
    EXPECT_EQ(OnlyValue(body, field.key), field.value) << field.key;
  }
  char number[16];
  ASSERT_GT(TagFieldGetString(TagFieldFind(body.c_str(), "MAXLEN"), number, sizeof(number), nullptr), 0);
  EXPECT_GT(std::atoi(number), 256);

  // The script the server sent back runs, and its button ends the offer.
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  WebOfferAlert alert;
  WebOfferGetAlert(ref_, &alert);
  EXPECT_STREQ(alert.title, "Paid");
  EXPECT_STREQ(alert.message, "Order 42 placed");
  EXPECT_STREQ(alert.buttons[0].text, "Done");
  WebOfferAction(ref_, 1);
  EXPECT_EQ(WebOfferUpdate(ref_), 1);
  EXPECT_EQ(Next(), 0u);
  char text[16];
  EXPECT_EQ(WebOfferResult(ref_, text, sizeof(text)), 7);
  EXPECT_STREQ(text, "7");
}

// A refusal by the server, and a server the authority did not certify for the
// URL's host, both run the failure list; the second never sees the card.
TEST_F(WebOfferHttps, FailuresRunTheFailureList) {
  const CardAnswers answers;
  Serve(Reply("402 Payment Required", "%{x CMD=alrt TITLE=No%}"));
  AnswerAndPay(CardScript(Url("/pay")), answers);
  ASSERT_EQ(Settle(), 1);
  EXPECT_EQ(Next(), 0u);
  EXPECT_EQ(Exit(), "failed");
  const Request refused = ParseRequest(Logged());
  EXPECT_EQ(refused.line, "POST /pay HTTP/1.1");
  EXPECT_EQ(OnlyValue(refused.body, "CARDNUMBER"), answers.cardNumber);

  server_.reset();
  std::remove((dir_ + "/requests").c_str());
  Serve(Ok("%{x CMD=alrt TITLE=Stolen%}"), "localhost");
  AnswerAndPay(CardScript(Url("/pay")), answers);
  ASSERT_EQ(Settle(), 1);
  EXPECT_EQ(Next(), 0u);
  EXPECT_EQ(Exit(), "failed");
  EXPECT_EQ(Logged(), "");
}

}  // namespace
