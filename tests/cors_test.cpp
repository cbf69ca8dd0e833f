#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cors/cors.h"
#include "cors/headerlist.h"
#include "http/router.h"
#include "http/server.h"
#include "support/test_server.h"
#include "support/wire.h"

namespace {

using Names = std::vector<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// The header-list splitter

struct SplitCase {
  std::string value;
  Names names;
};

TEST(HeaderListSplitter, SplitsAndRecasesByteByByte) {
  const std::vector<SplitCase> cases = {
      {"content-type", {"Content-Type"}},
      {"CONTENT-TYPE", {"Content-Type"}},
      {"cOnTeNt-tYpE", {"Content-Type"}},
      {"content-type,x-requested-with", {"Content-Type", "X-Requested-With"}},
      {"content-type, x-requested-with", {"Content-Type", "X-Requested-With"}},
      {"", {}},
      // Runs of separators give no empty names.
      {" ,, , ", {}},
      {",,accept,, ,origin,,", {"Accept", "Origin"}},
      {"  accept", {"Accept"}},
      // Duplicates are kept.
      {"accept,ACCEPT", {"Accept", "Accept"}},
      // Dropped bytes do not separate names but make the next letter lower case.
      {"content\ttype", {"Contenttype"}},
      {"x-requested.with", {"X-Requestedwith"}},
      {"x.-y", {"X-Y"}},
      {"a:b", {"Ab"}},
      {"\taccept", {"accept"}},
      // A separator that ends no name leaves the flag as the dropped byte set it.
      {".,accept", {"accept"}},
      // Digits are kept and also make the next letter lower case.
      {"h2o", {"H2o"}},
      {"x-1abc,2", {"X-1abc", "2"}},
      // "_" begins a word like "-".
      {"x_custom_name", {"X_Custom_Name"}},
      // Bytes above 127 are dropped.
      {"\xc3\xa9tag", {"tag"}},
      {"x-\xfftoken", {"X-token"}},
      {"\x80\xff", {}},
      // The last byte ends the last name, also when it is dropped.
      {"accept\t", {"Accept"}},
      {"origin.", {"Origin"}},
      {"a-", {"A-"}},
      {"-", {"-"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(cors::splitHeaderList(c.value), c.names) << "value: \"" << c.value << "\"";
  }
}

TEST(HeaderListSplitter, KeepsLongNamesWhole) {
  const std::string longName = "x-" + std::string(200, 'a');
  const std::string expected = "X-A" + std::string(199, 'a');
  EXPECT_EQ(cors::splitHeaderList(longName + ", accept"), (Names{expected, "Accept"}));
}

TEST(HeaderListSplitter, AllowedLookupUsesCanonicalForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Origin", true},
      {"Accept", true},
      {"Content-Type", true},
      {"X-Requested-With", true},
      // Canonicalising fixes letter case that the splitter left odd.
      {"content-Type", true},
      {"X-REQUESTED-WITH", true},
      {"X-Token", false},
      {"Content_Type", false},
      {"Contenttype", false},
      {"Accept-Language", false},
      {"X-Requested-With-X", false},
      {"Origi", false},
      {"", false},
  };
  for (const auto& [name, allowed] : cases) {
    EXPECT_EQ(cors::isAllowedHeader(name), allowed) << "name: \"" << name << "\"";
  }
}

// ---------------------------------------------------------------------------
// The layer, run in-process around a stub handler

struct Outcome {
  int status = 0;
  std::string body;
  Fields fields;
  bool routed = false;
};

Outcome runLayer(std::string_view method, const Fields& headers) {
  Outcome out;
  const http::Handler layer =
      cors::wrap([&out](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
        out.routed = true;
        w.writeHeader(202);
        w.write("routed");
        co_return;
      });

  http::Request request;
  request.setRequestLine(method, "/resource", 11);
  for (const auto& [name, value] : headers) request.addHeader(name, value);
  http::ResponseWriter writer;

  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, layer(writer, request), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);

  out.status = writer.status();
  out.body = writer.body();
  for (const auto& f : writer.sortedFields()) out.fields.emplace_back(f.name, f.value);
  return out;
}

const Fields kPreflightVary = {{"Vary", "Origin"},
                               {"Vary", "Access-Control-Request-Method"},
                               {"Vary", "Access-Control-Request-Headers"}};

Fields acceptedPreflight(std::string_view methods, std::string_view headers) {
  Fields f;
  if (!headers.empty()) f.emplace_back("Access-Control-Allow-Headers", headers);
  f.emplace_back("Access-Control-Allow-Methods", methods);
  f.emplace_back("Access-Control-Allow-Origin", "*");
  f.insert(f.end(), kPreflightVary.begin(), kPreflightVary.end());
  return f;
}

struct LayerCase {
  std::string name;
  std::string method;
  Fields request;
  Fields expected;  // the layer's headers; the stub adds none
};

constexpr std::string_view kOrigin = "https://client.example";

void expectPreflightAnswers(const std::vector<LayerCase>& cases) {
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = runLayer(c.method, c.request);
    EXPECT_FALSE(out.routed);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "");
    EXPECT_EQ(out.fields, c.expected);
  }
}

void expectRouted(const std::vector<LayerCase>& cases) {
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = runLayer(c.method, c.request);
    EXPECT_TRUE(out.routed);
    EXPECT_EQ(out.status, 202);
    EXPECT_EQ(out.body, "routed");
    EXPECT_EQ(out.fields, c.expected);
  }
}

TEST(CorsLayer, AnswersAcceptedPreflightsItself) {
  const std::string o(kOrigin);
  expectPreflightAnswers({
      {"POST with content-type",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type"}},
       acceptedPreflight("POST", "Content-Type")},
      {"lower-case method is upper-cased",
       "OPTIONS",
       {{"Origin", o}, {"Access-Control-Request-Method", "post"}},
       acceptedPreflight("POST", "")},
      {"GET",
       "OPTIONS",
       {{"Origin", o}, {"Access-Control-Request-Method", "GET"}},
       acceptedPreflight("GET", "")},
      {"HEAD in mixed case",
       "OPTIONS",
       {{"Origin", o}, {"Access-Control-Request-Method", "hEaD"}},
       acceptedPreflight("HEAD", "")},
      {"OPTIONS is always allowed",
       "OPTIONS",
       {{"Origin", o}, {"Access-Control-Request-Method", "options"}},
       acceptedPreflight("OPTIONS", "")},
      {"origin null",
       "OPTIONS",
       {{"Origin", "null"}, {"Access-Control-Request-Method", "POST"}},
       acceptedPreflight("POST", "")},
      {"every allowed header, in request order and splitter form",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "ACCEPT, origin,X-REQUESTED-WITH"}},
       acceptedPreflight("POST", "Accept, Origin, X-Requested-With")},
      {"duplicates kept",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type,,Content-Type"}},
       acceptedPreflight("POST", "Content-Type, Content-Type")},
      {"splitter form echoed, not the canonical one",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "\tcontent-type"}},
       acceptedPreflight("POST", "content-Type")},
      {"empty requested headers",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", ""}},
       acceptedPreflight("POST", "")},
      {"requested headers holding only separators",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", " , ,"}},
       acceptedPreflight("POST", "")},
      {"only the first requested-headers value counts",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "accept"},
        {"Access-Control-Request-Headers", "x-token"}},
       acceptedPreflight("POST", "Accept")},
  });
}

TEST(CorsLayer, AnswersRefusedPreflightsWithVaryOnly) {
  const std::string o(kOrigin);
  expectPreflightAnswers({
      {"PUT",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type"}},
       kPreflightVary},
      {"DELETE",
       "OPTIONS",
       {{"Origin", o}, {"Access-Control-Request-Method", "delete"}},
       kPreflightVary},
      {"method compared exactly after upper-casing",
       "OPTIONS",
       {{"Origin", o}, {"Access-Control-Request-Method", "POST "}},
       kPreflightVary},
      {"X-Token",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "x-token"}},
       kPreflightVary},
      {"one disallowed name refuses the whole list",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "ACCEPT, origin, X-Token, X-REQUESTED-WITH"}},
       kPreflightVary},
      {"name spoilt by a dropped byte",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content.type"}},
       kPreflightVary},
      {"no origin",
       "OPTIONS",
       {{"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type"}},
       kPreflightVary},
      {"empty origin counts as missing",
       "OPTIONS",
       {{"Origin", ""}, {"Access-Control-Request-Method", "POST"}},
       kPreflightVary},
      {"only the first origin counts",
       "OPTIONS",
       {{"Origin", ""}, {"Origin", o}, {"Access-Control-Request-Method", "POST"}},
       kPreflightVary},
      {"only the first requested method counts",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Method", "POST"}},
       kPreflightVary},
      {"only the first requested-headers value counts",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "x-token"},
        {"Access-Control-Request-Headers", "accept"}},
       kPreflightVary},
  });
}

TEST(CorsLayer, PassesActualRequestsOnWithTheirHeaders) {
  const std::string o(kOrigin);
  const Fields allowed = {{"Access-Control-Allow-Origin", "*"}, {"Vary", "Origin"}};
  const Fields varyOnly = {{"Vary", "Origin"}};
  expectRouted({
      {"OPTIONS without a requested method", "OPTIONS", {{"Origin", o}}, {}},
      {"OPTIONS with an empty requested method",
       "OPTIONS",
       {{"Origin", o}, {"Access-Control-Request-Method", ""}},
       {}},
      {"OPTIONS whose first requested method is empty",
       "OPTIONS",
       {{"Origin", o},
        {"Access-Control-Request-Method", ""},
        {"Access-Control-Request-Method", "POST"}},
       {}},
      {"POST with an origin", "POST", {{"Origin", o}}, allowed},
      {"GET with an origin", "GET", {{"Origin", o}}, allowed},
      {"HEAD with an origin", "HEAD", {{"Origin", o}}, allowed},
      {"lower-case get is upper-cased for the check", "get", {{"Origin", o}}, allowed},
      {"options in lower case is no preflight",
       "options",
       {{"Origin", o}, {"Access-Control-Request-Method", "POST"}},
       allowed},
      {"GET carrying preflight headers",
       "GET",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "x-token"}},
       allowed},
      {"POST without an origin", "POST", {}, varyOnly},
      {"POST with an empty origin", "POST", {{"Origin", ""}}, varyOnly},
      {"PUT with an origin", "PUT", {{"Origin", o}}, varyOnly},
      {"DELETE with an origin", "DELETE", {{"Origin", o}}, varyOnly},
  });
}

// ---------------------------------------------------------------------------
// Whole replies over a socket, with the router behind the layer

/// The route behind the layer in the socket tests.
boost::asio::awaitable<void> resource(http::ResponseWriter& w, http::Request&) {
  w.setHeader("Content-Type", "text/plain");
  w.write("routed");
  co_return;
}

/// A route that reads its body, so that the server must hold it.
boost::asio::awaitable<void> reader(http::ResponseWriter& w, http::Request& r) {
  co_await r.readBody();
  w.write("read");
}

struct WireCase {
  std::string name;
  std::string request;
  std::string reply;  // with the Date value masked
};

std::string preflightRequest(std::string_view path, std::string_view extraHeaders) {
  return "OPTIONS " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extraHeaders) + "\r\n";
}

const std::string kOriginLine = "Origin: https://client.example\r\n";
const std::string kVaryLines =
    "Vary: Origin\r\nVary: Access-Control-Request-Method\r\nVary: "
    "Access-Control-Request-Headers\r\n";
const std::string kEmptyTail =
    "Date: <date>\r\nContent-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
const std::string kRoutedTail = "Date: <date>\r\nContent-Length: 6\r\n\r\nrouted";
const std::string kNotFoundTail =
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n404 page "
    "not found\n";

TEST(CorsLayerOnTheWire, SendsWholeReplies) {
  const std::vector<WireCase> cases = {
      {"accepted preflight",
       preflightRequest("/resource", kOriginLine +
                                         "Access-Control-Request-Method: POST\r\n"
                                         "Access-Control-Request-Headers: content-type\r\n"),
       "HTTP/1.1 200 OK\r\n"
       "Access-Control-Allow-Headers: Content-Type\r\n"
       "Access-Control-Allow-Methods: POST\r\n"
       "Access-Control-Allow-Origin: *\r\n" +
           kVaryLines + kEmptyTail},
      {"preflight on a path without a route",
       preflightRequest("/nowhere", kOriginLine +
                                        "Access-Control-Request-Method: POST\r\n"
                                        "Access-Control-Request-Headers: content-type\r\n"),
       "HTTP/1.1 200 OK\r\n"
       "Access-Control-Allow-Headers: Content-Type\r\n"
       "Access-Control-Allow-Methods: POST\r\n"
       "Access-Control-Allow-Origin: *\r\n" +
           kVaryLines + kEmptyTail},
      {"lower-case requested method",
       preflightRequest("/resource", kOriginLine + "Access-Control-Request-Method: post\r\n"),
       "HTTP/1.1 200 OK\r\n"
       "Access-Control-Allow-Methods: POST\r\n"
       "Access-Control-Allow-Origin: *\r\n" +
           kVaryLines + kEmptyTail},
      {"allowed names in mixed case",
       preflightRequest("/resource",
                        kOriginLine +
                            "Access-Control-Request-Method: POST\r\n"
                            "Access-Control-Request-Headers: ACCEPT, origin, X-REQUESTED-WITH\r\n"),
       "HTTP/1.1 200 OK\r\n"
       "Access-Control-Allow-Headers: Accept, Origin, X-Requested-With\r\n"
       "Access-Control-Allow-Methods: POST\r\n"
       "Access-Control-Allow-Origin: *\r\n" +
           kVaryLines + kEmptyTail},
      {"one disallowed name among them",
       preflightRequest(
           "/resource",
           kOriginLine +
               "Access-Control-Request-Method: POST\r\n"
               "Access-Control-Request-Headers: ACCEPT, origin, X-Token, X-REQUESTED-WITH\r\n"),
       "HTTP/1.1 200 OK\r\n" + kVaryLines + kEmptyTail},
      {"requested method PUT",
       preflightRequest("/resource", kOriginLine +
                                         "Access-Control-Request-Method: PUT\r\n"
                                         "Access-Control-Request-Headers: content-type\r\n"),
       "HTTP/1.1 200 OK\r\n" + kVaryLines + kEmptyTail},
      {"preflight without an origin",
       preflightRequest("/resource",
                        "Access-Control-Request-Method: POST\r\n"
                        "Access-Control-Request-Headers: content-type\r\n"),
       "HTTP/1.1 200 OK\r\n" + kVaryLines + kEmptyTail},
      {"OPTIONS without a requested method is routed and gets nothing from the layer",
       preflightRequest("/resource", kOriginLine),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kRoutedTail},
      {"POST with an origin",
       "POST /resource HTTP/1.1\r\nHost: test\r\n" + kOriginLine + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
       "Vary: Origin\r\n" +
           kRoutedTail},
      {"POST without an origin", "POST /resource HTTP/1.1\r\nHost: test\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nVary: Origin\r\n" + kRoutedTail},
      {"PUT with an origin is still routed",
       "PUT /resource HTTP/1.1\r\nHost: test\r\n" + kOriginLine + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nVary: Origin\r\n" + kRoutedTail},
      {"the not-found reply keeps the layer's headers",
       "GET /nowhere HTTP/1.1\r\nHost: test\r\n" + kOriginLine + "\r\n",
       "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nVary: Origin\r\n" +
           kNotFoundTail},
      {"a redirect keeps the layer's headers",
       "POST //resource HTTP/1.1\r\nHost: test\r\n" + kOriginLine + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nAccess-Control-Allow-Origin: *\r\n"
       "Location: /resource\r\nVary: Origin\r\n" +
           kEmptyTail},
  };

  http::Router router;
  router.handle("/resource", resource);
  testing_support::TestServer server(cors::wrap(router.handler()));
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing_support::maskDate(testing_support::exchange(server.port(), c.request)),
              c.reply);
  }
}

// The HTTP server's refusals for its own limits, given the layer's headers as
// the service gives them: a page can read them like every other reply.
// Refusals of requests that break the protocol get nothing.
TEST(CorsLayerOnTheWire, HeadersOfTheServersOwnRefusals) {
  const std::string tooLarge =
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const std::string tooLargeTail =
      "Date: <date>\r\nContent-Length: 28\r\nConnection: close\r\n\r\n413 Request Entity Too "
      "Large";
  const std::string overLimit = "Content-Length: 1048577\r\n\r\n";
  const std::vector<WireCase> cases = {
      {"a body too large, with an origin",
       "POST /resource HTTP/1.1\r\nHost: test\r\n" + kOriginLine + overLimit,
       "HTTP/1.1 413 Request Entity Too Large\r\nAccess-Control-Allow-Origin: *\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nVary: Origin\r\n" +
           tooLargeTail},
      {"a body too large, without an origin",
       "POST /resource HTTP/1.1\r\nHost: test\r\n" + overLimit,
       tooLarge + "Vary: Origin\r\n" + tooLargeTail},
      {"a body too large, with an origin and a method outside the policy",
       "PUT /resource HTTP/1.1\r\nHost: test\r\n" + kOriginLine + overLimit,
       tooLarge + "Vary: Origin\r\n" + tooLargeTail},
      {"a body too large on a preflight",
       preflightRequest("/resource", kOriginLine + "Access-Control-Request-Method: POST\r\n" +
                                         overLimit.substr(0, overLimit.size() - 2)),
       tooLarge + tooLargeTail},
      {"no Host, with an origin",
       "POST /resource HTTP/1.1\r\n" + kOriginLine + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request"},
  };

  http::Router router;
  router.handle("/resource", resource);
  router.handle("/reader", reader);
  http::ServerOptions options;
  options.refusalHeaders = cors::addActualRequestHeaders;
  testing_support::TestServer server(cors::wrap(router.handler()), options);
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing_support::maskDate(testing_support::exchange(server.port(), c.request)),
              c.reply);
  }

  // A request that the server cannot hold for want of memory.
  options.clientBytes = 512 * 1024;
  options.threads = 1;
  testing_support::TestServer small(cors::wrap(router.handler()), options);
  const std::string body(600000, 'b');
  testing::internal::CaptureStderr();
  const std::string reply = testing_support::maskDate(testing_support::exchange(
      small.port(), "POST /reader HTTP/1.1\r\nHost: test\r\n" + kOriginLine +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply,
            "HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin: *\r\n"
            "Content-Type: application/json\r\nRetry-After: 1\r\nVary: Origin\r\n"
            "Date: <date>\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
            R"({"state":"unavailable_error"})");
}

}  // namespace
