/*
 * Shows the interface as a page in the user's browser, served over loopback HTTP. BrowserEngine
 * runs the server on a listener thread; Admit accepts only requests that carry the random token in
 * the path and the right Host, plus, for writes, the right Origin. Server threads hand page loads
 * and native calls to the UI thread through Post, which Run drains, and wait for the answer; calls
 * from the program to the page are queued and sent down an event stream. The page counts as closed
 * when no event stream has been open for closeGraceMs. AppInit must run first; Show then prints
 * and opens a forwarding page, and Shutdown stops the server.
 */
#include "ui/browser_view.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "system/process_launch.h"
#include "ui/guarded_http_server.h"
#include "util/file_util.h"

namespace vellarena::ui {

// Set to an empty value, the variable answers with "" (no folder); set otherwise, with the
// folder's file URL. True whenever it is set.
bool FolderAnswerFromEnvironment(std::string& url) {
  const char* answer = std::getenv("VELLARENA_UI_FOLDER_ANSWER");
  if (!answer) return false;
  url = *answer ? FileUrl(answer) : "";
  return true;
}

std::string FileUrl(const std::string& path) {
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      url += escape;
    }
  }
  return url;
}

namespace {

using Clock = std::chrono::steady_clock;

// 16 random bytes give 32 hex characters; without random bytes no token, and no server, is made.
std::string RandomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::string token;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  return token;
}

// CRYPTO_memcmp takes the same time wherever the texts differ, so response times do not reveal how
// much of the token matched.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A page in a private folder of ours (0700, the file 0600) that sends the browser on to
// the view's address, as notebook servers do: the browser is handed this file, so the
// token is on no command line and in no file others can read. Removed once the page has
// come up (it is needed only to get there), else with the engine.
class ForwardingPage {
 public:
  ForwardingPage() = default;
  ForwardingPage(const ForwardingPage&) = delete;
  ForwardingPage& operator=(const ForwardingPage&) = delete;
  ~ForwardingPage() { Remove(); }
  void Remove() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    folder_.clear();
  }
  // Writes the page once; its path, or "" when it could not be written.
  const std::string& Write(const std::string& address) {
    // The folder is made on first use; a failed attempt leaves both members empty, so a later call
    // tries again.
    if (!path_.empty() ||
        (folder_.empty() && (folder_ = MakeRuntimeFolder("vellarena-ui-")).empty()))
      return path_;
    const std::string page =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
        address +
        "\">\n"
        "<title>vellarena</title></head>\n<body><script>location.replace(\"" +
        address + "\");</script>\n<p><a href=\"" + address + "\">vellarena</a></p></body></html>\n";
    const std::string path = JoinPath(folder_, "open.html");
    if (WriteFileAtomically(path, page, 0600, /*durable=*/false)) path_ = path;
    return path_;
  }

 private:
  std::string folder_;
  std::string path_;
};

class BrowserEngine;

class BrowserWindow : public IWindow {
 public:
  BrowserWindow(BrowserEngine& engine, IWindowDelegate* delegate)
      : engine_(engine), delegate_(delegate) {}
  void SetMediaType(const std::string&) override {}
  void SetHostCallback(IHostCallback* host) override { host_ = host; }
  void AttachNativeObject(INativeObject* object) override { native_ = object; }
  bool LoadFile(const std::string& uri) override;
  // Only data for the load in progress is kept; the host answers through this during Load.
  void DataReady(const std::string& uri, std::string data) override {
    if (uri == pendingUri_) pendingData_ = std::move(data);
  }
  void CallFunction(const std::string& name, std::vector<Value> args) override;
  void Show() override;
  void Close() override;

  // On the UI thread.
  LoadResult Load(const std::string& uri, std::string& data);
  Value Invoke(const std::string& member, const std::vector<Value>& args) {
    return native_ ? native_->Invoke(member, args) : Value::Error("no native object");
  }
  IWindowDelegate* delegate() const { return delegate_; }

 private:
  BrowserEngine& engine_;
  IWindowDelegate* delegate_;
  IHostCallback* host_ = nullptr;
  INativeObject* native_ = nullptr;
  std::string pendingUri_, pendingData_;
  bool shown_ = false;
  bool closed_ = false;
};

class BrowserEngine : public IUiEngine {
 public:
  explicit BrowserEngine(BrowserViewOptions options) : options_(std::move(options)) {}
  ~BrowserEngine() override { Shutdown(); }

  bool AppInit(const std::vector<std::string>&, std::string* error) override;
  // One window per engine; later calls return it with the first delegate.
  IWindow* CreateMainWindow(IWindowDelegate* delegate) override {
    if (!window_) window_ = std::make_unique<BrowserWindow>(*this, delegate);
    return window_.get();
  }
  int Run() override;
  // The first result wins; later calls only wake waiters again.
  void Stop(int result) override {
    std::lock_guard lock(mutex_);
    if (!stopped_) result_ = result;
    stopped_ = true;
    wake_.notify_all();
  }
  void Post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // dropping the task breaks the promise a handler waits on
    tasks_.push_back(std::move(task));
    wake_.notify_all();
  }
  void Shutdown() override;

  // UI thread side of the window.
  void SetStartPath(std::string path) { startPath_ = std::move(path); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + startPath_; }
  const std::string& token() const { return token_; }
  // Held until the page reports ready and an event stream takes it.
  void QueueScriptCall(std::string json) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(json));
    wake_.notify_all();
  }
  const BrowserViewOptions& options() const { return options_; }
  ForwardingPage& forwardingPage() { return forwardingPage_; }

 private:
  // Runs `task` on the UI thread and waits for its answer; nothing once the loop ends.
  template <typename T>
  std::optional<T> OnUiThread(std::function<T()> task) {
    // Blocks the calling server thread until Run executes the task, so it must not be called from
    // the UI thread itself.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The task holds the only reference: a dropped task breaks the promise.
    Post([promise = std::move(promise), task = std::move(task)] { promise->set_value(task()); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      // A task dropped by Post, Run or Shutdown breaks its promise, which get reports as
      // future_error.
      return std::nullopt;
    }
  }
  bool Admit(const httplib::Request& request, httplib::Response& response);
  void ServeItem(const httplib::Request& request, httplib::Response& response);
  void HandleCall(const httplib::Request& request, httplib::Response& response);
  Value WindowOp(const std::string& op, const nlohmann::json& args);
  void ServeEvents(httplib::Response& response);

  BrowserViewOptions options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<BrowserWindow> window_;
  std::string startPath_;
  ForwardingPage forwardingPage_;
  GuardedHttpServer server_;
  std::thread listener_;
  std::atomic<bool> listenerDone_{false};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::string> events_;  // script calls waiting for the page
  bool stopped_ = false;
  bool shuttingDown_ = false;
  // Set by the page's "ready" call; events wait until then.
  bool pageReady_ = false;
  // Event streams open now; zero with pageSeen_ set starts the close countdown.
  int streams_ = 0;
  // Set once the page has opened a stream or reported ready; until then no close is detected.
  bool pageSeen_ = false;
  Clock::time_point lastStreamEnd_{};
  int result_ = 0;
};

// Makes a fresh token, installs the routes, binds to loopback and starts the listener.
bool BrowserEngine::AppInit(const std::vector<std::string>&, std::string* error) {
  token_ = RandomToken();
  // One worker per open connection: event streams hold theirs, and idle or slow clients
  // hold one each until the guard's deadline, so there are far more than the page needs.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Idle connections are dropped after one second and request bodies are limited to 1 MiB.
  server_.set_keep_alive_timeout(1);
  server_.set_payload_max_length(1 << 20);
  // Refused requests are answered here with 403 and reach no route.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // Only the exact events path streams; every other GET goes to ServeItem, which answers 404
    // outside "/<token>/app/".
    if (req.path == "/" + token_ + "/events") {
      ServeEvents(res);
    } else {
      ServeItem(req, res);
    }
  });
  server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/" + token_ + "/call") {
      res.status = 404;
      return;
    }
    HandleCall(req, res);
  });
  if (options_.port > 0) {
    if (!server_.bind_to_port("127.0.0.1", options_.port)) {
      if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(options_.port);
      return false;
    }
    port_ = options_.port;
  } else {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      if (error) *error = "cannot listen on a loopback port";
      return false;
    }
  }
  listener_ = std::thread([this] {
    server_.listen_after_bind();
    listenerDone_ = true;
  });
  // stop() before the listener runs would be missed and leave it listening for ever.
  while (!server_.is_running() && !listenerDone_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

bool BrowserEngine::Admit(const httplib::Request& request, httplib::Response& response) {
  const std::string port = ":" + std::to_string(port_);
  const std::string host = request.get_header_value("Host");
  // The token sits in the path, so a page of another site cannot guess URLs; Host stops
  // DNS rebinding, and Origin stops other pages from posting calls.
  bool admitted = host == "127.0.0.1" + port || host == "localhost" + port;
  const std::string prefix = "/" + token_ + "/";
  // The target must continue past "/<token>/", so the bare prefix is refused.
  admitted = admitted && request.target.size() > prefix.size() &&
             SameText(request.target.substr(0, prefix.size()), prefix);
  if (admitted && request.method != "GET" && request.method != "HEAD") {
    const std::string origin = request.get_header_value("Origin");
    // A write without an Origin header is refused.
    admitted = origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
  }
  if (!admitted) {
    response.status = 403;
    response.set_content("forbidden\n", "text/plain");
  }
  return admitted;
}

void BrowserEngine::ServeItem(const httplib::Request& request, httplib::Response& response) {
  const std::string prefix = "/" + token_ + "/app/";
  const std::string target = request.target;
  if (target.compare(0, prefix.size(), prefix) != 0) {
    response.status = 404;
    return;
  }
  const std::string uri = "this://app/" + target.substr(prefix.size());
  auto answer = OnUiThread<std::pair<LoadResult, std::string>>([this, uri] {
    std::string data;
    const LoadResult result = window_ ? window_->Load(uri, data) : LoadResult::kDiscarded;
    return std::make_pair(result, std::move(data));
  });
  if (!answer) {
    response.status = 503;
    return;
  }
  if (answer->first != LoadResult::kServed) {
    response.status = 404;
    response.set_content("not found\n", "text/plain");
    return;
  }
  response.set_header("Cache-Control", "no-store");
  response.set_content(std::move(answer->second), MimeTypeForPath(RouteLoadRequest(uri).path));
}

void BrowserEngine::HandleCall(const httplib::Request& request, httplib::Response& response) {
  // Parsing without exceptions turns bad JSON into a discarded value, which fails the object
  // check. Messages are {"kind":"native","member":…,"args":[…]} or
  // {"kind":"window","op":…,"args":{…}}.
  const auto message = nlohmann::json::parse(request.body, nullptr, false);
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
    response.status = 400;
    return;
  }
  const std::string kind = message["kind"];
  std::optional<Value> answer;
  try {
    const auto name = message.value(kind == "native" ? "member" : "op", nlohmann::json());
    auto args = message.value("args", nlohmann::json());
    if (kind == "native" && name.is_string()) {
      std::vector<Value> values;
      if (args.is_array()) {
        for (const auto& a : args) values.push_back(Value::FromJson(a));
      }
      answer = OnUiThread<Value>([this, member = name.get<std::string>(), values] {
        return window_ ? window_->Invoke(member, values) : Value::Error("no window");
      });
    } else if (kind == "window" && name.is_string()) {
      if (!args.is_object()) args = nlohmann::json::object();
      answer = WindowOp(name, args);
    } else {
      response.status = 400;
      return;
    }
  } catch (const nlohmann::json::exception&) {
    // For example, a window operation's argument of the wrong type makes its value() call throw.
    response.status = 400;  // a member of the wrong type
    return;
  }
  if (!answer) {
    response.status = 503;
    return;
  }
  nlohmann::json reply = nlohmann::json::object();
  // The reply is {"error":…}, {"result":…}, or {} for an undefined answer; invalid UTF-8 is
  // replaced rather than thrown on.
  if (answer->isError()) {
    reply["error"] = answer->ToString();
  } else if (answer->type() != Value::Type::kUndefined) {
    reply["result"] = answer->ToJson();
  }
  response.set_content(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

// Operations touching the delegate or window run on the UI thread and answer an error "closed"
// once the loop has ended; listFolder and openExternal run on the server thread.
Value BrowserEngine::WindowOp(const std::string& op, const nlohmann::json& args) {
  auto onUi = [this](std::function<Value()> task) {
    return OnUiThread<Value>(std::move(task)).value_or(Value::Error("closed"));
  };
  if (op == "ready") {
    return onUi([this] {
      {
        std::lock_guard lock(mutex_);
        pageReady_ = true;
        // A page closed before its event stream connected counts as closed as well.
        if (!pageSeen_) lastStreamEnd_ = Clock::now();
        pageSeen_ = true;
        wake_.notify_all();
      }
      // The forwarding page is needed only to reach the view, which is now up.
      forwardingPage_.Remove();
      if (window_ && window_->delegate()) window_->delegate()->OnDocumentReady();
      return Value(true);
    });
  }
  if (op == "focus") {
    const bool focused = args.value("focused", false);
    return onUi([this, focused] {
      if (window_ && window_->delegate()) window_->delegate()->OnFocusChanged(focused);
      return Value(true);
    });
  }
  if (op == "screen") {
    const int width = args.value("width", 0), height = args.value("height", 0);
    return onUi([this, width, height] {
      if (window_ && window_->delegate()) window_->delegate()->OnScreenSize(width, height);
      return Value(true);
    });
  }
  if (op == "close") {
    return onUi([this] {
      if (window_) window_->Close();
      return Value(true);
    });
  }
  if (op == "selectFolder") {
    return onUi([this] {
      std::string url;
      if (FolderAnswerFromEnvironment(url)) return Value(url);
      // The environment answer comes first, then the picker; without either the page receives the
      // marker "@in-page".
      if (options_.folderPicker) return Value(options_.folderPicker());
      return Value("@in-page");
    });
  }
  if (op == "listFolder") {
    const auto path = args.value("path", nlohmann::json());
    // A missing or non-text path lists "".
    return Value(ListFolderJson(path.is_string() ? path.get<std::string>() : ""));
  }
  if (op == "openExternal") {
    const auto url = args.value("url", nlohmann::json());
    if (!url.is_string()) return Value(false);
    const std::string text = url;
    // Only web pages leave for the system browser.
    if (text.rfind("https://", 0) != 0 && text.rfind("http://", 0) != 0) return Value(false);
    OpenUrl(text);
    return Value(true);
  }
  // Moving, minimising and centring belong to the browser's own window here.
  if (op == "minimize" || op == "center" || op == "startMove") return Value(false);
  return Value::Error("unknown window operation " + op);
}

// Each provider call waits at most 2 seconds, then sends one event or a ping; returning false ends
// the stream, and the release callback counts it closed and stamps the time Run measures the grace
// from.
void BrowserEngine::ServeEvents(httplib::Response& response) {
  {
    std::lock_guard lock(mutex_);
    ++streams_;
    pageSeen_ = true;
  }
  response.set_header("Cache-Control", "no-store");
  // Exactly this content type: with a charset the response is compressed and held back.
  response.set_chunked_content_provider(
      "text/event-stream",
      [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(2), [this] {
          return shuttingDown_ || stopped_ || (pageReady_ && !events_.empty());
        });
        if (shuttingDown_ || stopped_) return false;
        if (!pageReady_ || events_.empty()) {
          lock.unlock();
          // 8 is the length of ": ping\n\n"; a failed write ends the stream.
          return sink.write(": ping\n\n", 8);  // notices a page that is gone
        }
        std::string event = std::move(events_.front());
        events_.pop_front();
        lock.unlock();
        const std::string text = "data: " + event + "\n\n";
        if (sink.write(text.data(), text.size())) return true;
        std::lock_guard relock(mutex_);
        events_.push_front(std::move(event));  // for the page's next stream
        return false;
      },
      [this](bool) {
        std::lock_guard lock(mutex_);
        --streams_;
        lastStreamEnd_ = Clock::now();
        wake_.notify_all();
      });
}

// Runs on the calling thread, which serves as the UI thread. Tasks run without the lock so they
// may Post or queue script calls. Example: with closeGraceMs 3000 and the last stream ended at t,
// the window closes at t + 3 s unless a new stream opens.
int BrowserEngine::Run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      // Releases the task's captures before the lock is retaken.
      task = nullptr;
      lock.lock();
      continue;
    }
    // The page was open and has had no event stream for the grace time: it was closed.
    const auto grace = std::chrono::milliseconds(options_.closeGraceMs);
    if (pageSeen_ && streams_ == 0 && Clock::now() - lastStreamEnd_ >= grace) {
      lock.unlock();
      // Close calls Stop(0), which ends the loop.
      if (window_) window_->Close();
      lock.lock();
      continue;
    }
    if (pageSeen_ && streams_ == 0) {
      wake_.wait_until(lock, lastStreamEnd_ + grace);
    } else {
      wake_.wait(lock);
    }
  }
  // Tasks left behind are dropped: the handlers waiting on them answer 503.
  tasks_.clear();
  return result_;
}

// Setting shuttingDown_ ends open event streams so the server can stop; the destructor calls this
// too, and a second call finds no listener to join.
void BrowserEngine::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
    stopped_ = true;
    tasks_.clear();
    wake_.notify_all();
  }
  if (listener_.joinable()) {
    server_.stop();
    listener_.join();
  }
}

bool BrowserWindow::LoadFile(const std::string& uri) {
  const LoadRoute route = RouteLoadRequest(uri);
  if (route.kind != LoadRoute::kArchive) return false;
  engine_.SetStartPath("/" + engine_.token() + "/app/" + uri.substr(11));
  return true;
}

// The host may call DataReady during OnLoadData; clearing pendingUri_ afterwards makes later calls
// for this URI ignored.
LoadResult BrowserWindow::Load(const std::string& uri, std::string& data) {
  pendingUri_ = uri;
  pendingData_.clear();
  const LoadResult result =
      host_ ? host_->OnLoadData(*this, uri) : ServeLoadRequest(engine_.archive(), *this, uri);
  pendingUri_.clear();
  data = std::move(pendingData_);
  return result;
}

void BrowserWindow::CallFunction(const std::string& name, std::vector<Value> args) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : args) list.push_back(a.ToJson());
  // Sends {"fn":name,"args":[…]} with non-ASCII escaped.
  engine_.QueueScriptCall(nlohmann::json{{"fn", name}, {"args", list}}.dump(
      -1, ' ', true, nlohmann::json::error_handler_t::replace));
}

// Runs once; the printed and opened address is the forwarding file, not the tokened URL.
void BrowserWindow::Show() {
  if (shown_) return;
  shown_ = true;
  // The address carries the token: what is printed and opened is the page that forwards
  // to it.
  const std::string& page = engine_.forwardingPage().Write(engine_.address());
  if (page.empty()) {
    std::cerr << "vellarena-setup: cannot write the page that opens the browser view" << std::endl;
    return;
  }
  std::cout << "UI: " << FileUrl(page) << std::endl;
  if (engine_.options().open) OpenFile(page);
}

// Runs once; the delegate hears of the close before the loop is stopped.
void BrowserWindow::Close() {
  if (closed_) return;
  closed_ = true;
  if (delegate_) delegate_->OnClosed();
  engine_.Stop(0);
}

}  // namespace

std::unique_ptr<IUiEngine> CreateBrowserEngine(BrowserViewOptions options) {
  return std::make_unique<BrowserEngine>(std::move(options));
}

}  // namespace vellarena::ui
