// The engine layer's portable parts: load-request routing, values, view options.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packer.h"
#include "ui/engine.h"
#include "ui/ui_frontend.h"

namespace vellarena::ui {
namespace {

TEST(LoadRouting, RoutesArchiveResourceAndOtherUris) {
  struct Case {
    const char* uri;
    LoadRoute::Kind kind;
    const char* path;
  };
  const Case cases[] = {
      {"this://app/index.htm", LoadRoute::kArchive, "index.htm"},
      {"this://app/image/button/btn.png", LoadRoute::kArchive, "image/button/btn.png"},
      {"this://app///main.css", LoadRoute::kArchive, "main.css"},  // a further "//" skipped
      {"this://app//main.css", LoadRoute::kArchive, "/main.css"},
      {"this://app/test.htm?x=1#top", LoadRoute::kArchive, "test.htm"},
      {"this://app/image/%E4%B8%AD%20x.png", LoadRoute::kArchive, "image/中 x.png"},
      {"this://app/100%", LoadRoute::kArchive, "100%"},
      {"this://app/", LoadRoute::kArchive, ""},
      {"res:dialog.htm", LoadRoute::kResource, "dialog.htm"},
      {"res:res:icon.ico", LoadRoute::kResource, "icon.ico"},
      {"res://page.html", LoadRoute::kResource, "page.html"},
      {"this://other/index.htm", LoadRoute::kOther, ""},
      {"this://app", LoadRoute::kOther, ""},
      {"https://example.com/this://app/x", LoadRoute::kOther, ""},
      {"file:///etc/passwd", LoadRoute::kOther, ""},
      {"data:,", LoadRoute::kOther, ""},
  };
  for (const auto& c : cases) {
    const LoadRoute route = RouteLoadRequest(c.uri);
    EXPECT_EQ(route.kind, c.kind) << c.uri;
    EXPECT_EQ(route.path, c.path) << c.uri;
  }
}

// Records what the host callback hands to the window.
class RecordingWindow : public IWindow {
 public:
  void SetMediaType(const std::string&) override {}
  void SetHostCallback(IHostCallback*) override {}
  void AttachNativeObject(INativeObject*) override {}
  bool LoadFile(const std::string&) override { return true; }
  void DataReady(const std::string& uri, std::string data) override {
    served.emplace_back(uri, std::move(data));
  }
  void CallFunction(const std::string&, std::vector<Value>) override {}
  void Show() override {}
  void Close() override {}
  std::vector<std::pair<std::string, std::string>> served;
};

TEST(LoadRouting, ServesFoundItemsDiscardsMissingOnesAndLeavesTheRest) {
  std::string error;
  const auto block = uipack::PackItems(
      {{"index.htm", "<p>安装</p>"}, {"image/a b.png", "PNG", true}, {"dialog.htm", ""}}, &error);
  ASSERT_TRUE(block) << error;
  auto archive =
      UiArchive::Open({reinterpret_cast<const uint8_t*>(block->data()), block->size()}, &error);
  ASSERT_TRUE(archive);
  struct Case {
    const char* uri;
    LoadResult result;
    const char* data;
  };
  // Archive misses, a "../" path and "res:" URIs are all discarded, so they never reach the
  // default loader. Only URIs outside both schemes get kDefault.
  const Case cases[] = {
      {"this://app/index.htm", LoadResult::kServed, "<p>安装</p>"},
      {"this://app/image/a%20b.png?v=2", LoadResult::kServed, "PNG"},
      {"this://app/dialog.htm", LoadResult::kServed, ""},
      {"this://app/missing.htm", LoadResult::kDiscarded, nullptr},
      {"this://app/../index.htm", LoadResult::kDiscarded, nullptr},
      {"res:index.htm", LoadResult::kDiscarded, nullptr},  // no program resources here
      {"https://example.com/index.htm", LoadResult::kDefault, nullptr},
  };
  for (const auto& c : cases) {
    RecordingWindow window;
    EXPECT_EQ(ServeLoadRequest(archive.get(), window, c.uri), c.result) << c.uri;
    if (c.data) {
      ASSERT_EQ(window.served.size(), 1u) << c.uri;
      // The window receives the request's full URI, query included, not the decoded path.
      EXPECT_EQ(window.served[0].first, c.uri);
      EXPECT_EQ(window.served[0].second, c.data);
    } else {
      EXPECT_TRUE(window.served.empty()) << c.uri;
    }
  }
  RecordingWindow window;
  // With no archive, archive URIs are still discarded rather than left to the default loader.
  EXPECT_EQ(ServeLoadRequest(nullptr, window, "this://app/index.htm"), LoadResult::kDiscarded);
}

TEST(UiValue, ConvertsBetweenScriptAndNativeForms) {
  struct Case {
    const char* json;  // as the page sends it
    Value::Type type;
    std::string text;
    bool hasInt;
    int64_t integer;
    bool flag;
    const char* back;  // as it goes back to the page
  };
  // JSON has one number type, so 3.0 becomes an int. 2^64 − 1 exceeds int64 and stays a float.
  // Zero and false give a false flag. Arrays, objects and null become undefined and go back as
  // null.
  const Case cases[] = {
      {"true", Value::Type::kBool, "true", true, 1, true, "true"},
      {"false", Value::Type::kBool, "false", true, 0, false, "false"},
      {"42", Value::Type::kInt, "42", true, 42, true, "42"},
      {"-7", Value::Type::kInt, "-7", true, -7, true, "-7"},
      {"0", Value::Type::kInt, "0", true, 0, false, "0"},
      {"3.0", Value::Type::kInt, "3", true, 3, true, "3"},  // JSON has one number type
      {"1.5", Value::Type::kFloat, "1.5", false, 0, false, "1.5"},
      {"1e300", Value::Type::kFloat, "1.0000000000000001e+300", false, 0, false, "1e+300"},
      {"18446744073709551615", Value::Type::kFloat, "1.8446744073709552e+19", false, 0, false,
       "1.8446744073709552e+19"},
      {"\"安装 \\\"x\\\"\"", Value::Type::kString, "安装 \"x\"", false, 0, false,
       "\"安装 \\\"x\\\"\""},
      {"\"1\"", Value::Type::kString, "1", false, 0, false, "\"1\""},
      {"null", Value::Type::kUndefined, "", false, 0, false, "null"},
      {"[1]", Value::Type::kUndefined, "", false, 0, false, "null"},
      {"{\"a\":1}", Value::Type::kUndefined, "", false, 0, false, "null"},
  };
  for (const auto& c : cases) {
    const Value v = Value::FromJson(nlohmann::json::parse(c.json));
    EXPECT_EQ(v.type(), c.type) << c.json;
    EXPECT_EQ(v.ToString(), c.text) << c.json;
    int64_t i = 0;
    EXPECT_EQ(v.ToInt(i), c.hasInt) << c.json;
    if (c.hasInt) {
      EXPECT_EQ(i, c.integer) << c.json;
    }
    EXPECT_EQ(v.ToFlag(), c.flag) << c.json;
    EXPECT_EQ(v.ToJson().dump(), c.back) << c.json;
  }
  // An error value keeps its text but never equals a plain string value with the same text.
  const Value error = Value::Error("失败");
  EXPECT_TRUE(error.isError());
  EXPECT_EQ(error.ToString(), "失败");
  EXPECT_NE(error, Value("失败"));
  // NaN has no JSON form, so it goes out as null.
  EXPECT_EQ(Value(std::nan("")).ToJson().dump(), "null");
  int64_t i = 0;
  // 1e19 is above the int64 maximum, so ToInt fails.
  EXPECT_FALSE(Value(1e19).ToInt(i));
}

TEST(UiOptions, ReadsTheViewChoice) {
  struct Case {
    std::vector<std::string> args;
    UiView view;
    int port;
    bool open;
    bool error;
  };
  // Ports 1 to 65535 are accepted; 0, 65536 and "80x" are errors. The view must be window or
  // browser, and "--ui" needs a value. Other program options such as -c and --channel are skipped.
  // open defaults to true.
  const Case cases[] = {
      {{}, UiView::kAuto, 0, true, false},
      {{"--ui=window"}, UiView::kWindow, 0, true, false},
      {{"--ui", "browser", "--no-open"}, UiView::kBrowser, 0, false, false},
      {{"--ui=browser", "--ui-port", "8123"}, UiView::kBrowser, 8123, true, false},
      {{"--ui-port=1"}, UiView::kAuto, 1, true, false},
      {{"-c", "https://x/", "--channel", "y", "--ui=browser"}, UiView::kBrowser, 0, true, false},
      {{"--ui=console"}, UiView::kAuto, 0, true, true},
      {{"--ui"}, UiView::kAuto, 0, true, true},
      {{"--ui-port", "0"}, UiView::kAuto, 0, true, true},
      {{"--ui-port", "65536"}, UiView::kAuto, 0, true, true},
      {{"--ui-port", "80x"}, UiView::kAuto, 0, true, true},
  };
  for (const auto& c : cases) {
    // The program name comes first, as in argv.
    std::vector<std::string> args{"vellarena-setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const UiOptions options = ParseUiOptions(args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(options.error.empty(), !c.error) << what << ": " << options.error;
    if (c.error) continue;
    EXPECT_EQ(options.view, c.view) << what;
    EXPECT_EQ(options.port, c.port) << what;
    EXPECT_EQ(options.open, c.open) << what;
  }
}

TEST(UiOptions, AnExplicitWindowWithoutWebKitNamesWhatIsMissing) {
  UiOptions options;
  options.view = UiView::kWindow;
  std::string error;
  // UiParts{} supplies no window part, so an explicit window request fails and names the missing
  // WebKitGTK.
  EXPECT_FALSE(StartEngine(options, UiParts{}, {"vellarena-setup"}, &error));
  EXPECT_NE(error.find("WebKitGTK"), std::string::npos) << error;
  // Without a window view the default is the browser view.
  options.view = UiView::kAuto;
  auto engine = StartEngine(options, UiParts{}, {"vellarena-setup"}, &error);
  ASSERT_TRUE(engine) << error;
  // The engine is shut down before it goes out of scope.
  engine->Shutdown();
}

}  // namespace
}  // namespace vellarena::ui
