#include "runtime/event_loop_win32.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_map>

#include "runtime/toolkit.h"

namespace kvr {

namespace {

constexpr wchar_t kWindowClass[] = L"KvrEventLoopWin32";
// Messages dispatched in one go before a wait looks at its deadline again, so that a stream of
// posted messages cannot hold it past its time.
constexpr int kMessagesPerRound = 64;

class TimerWin32;

}  // namespace

// What the loop's timers share with it: they may outlive the loop, and then do nothing.
struct EventLoopWin32State {
  HWND window = nullptr;
  UINT_PTR next_id = 1;
  std::unordered_map<UINT_PTR, TimerWin32*> timers;
  std::function<void(const std::string&)> on_exception;
};

namespace {

class TimerWin32 : public Timer {
 public:
  explicit TimerWin32(std::shared_ptr<EventLoopWin32State> state)
      : state_(std::move(state)), id_(state_->next_id++) {
    state_->timers.emplace(id_, this);
  }
  ~TimerWin32() override {
    Stop();
    state_->timers.erase(id_);
  }
  TimerWin32(const TimerWin32&) = delete;
  TimerWin32& operator=(const TimerWin32&) = delete;

  void SetInterval(int ms) override {
    interval_ = std::max(ms, 0);
    if (active_) Start();  // a running timer goes on with the new period, counted from now
  }
  int Interval() const override { return interval_; }
  void Start() override {
    // Setting an existing timer again replaces it, so its period begins anew.
    active_ = state_->window != nullptr &&
              SetTimer(state_->window, id_, static_cast<UINT>(interval_), nullptr) != 0;
  }
  void Stop() override {
    if (active_ && state_->window != nullptr) KillTimer(state_->window, id_);
    active_ = false;
  }
  bool IsActive() const override { return active_; }
  void SetCallback(std::function<void()> on_tick) override { callback_ = std::move(on_tick); }

  void Tick() {
    // A tick queued before Stop is dropped.
    if (!active_) return;
    // A copy, so that a callback which replaces itself or destroys its timer does not destroy
    // the running function.
    auto callback = callback_;
    if (!callback) return;
    // The state, not `this`: the callback may have destroyed its timer.
    const std::shared_ptr<EventLoopWin32State> state = state_;
    try {
      callback();
    } catch (const std::exception& e) {
      if (state->on_exception) state->on_exception(e.what());
    } catch (...) {
      if (state->on_exception) state->on_exception(std::string());
    }
  }

 private:
  std::shared_ptr<EventLoopWin32State> state_;
  const UINT_PTR id_;
  int interval_ = 0;
  bool active_ = false;
  std::function<void()> callback_;
};

LRESULT CALLBACK LoopWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_TIMER) {
    auto* state = reinterpret_cast<EventLoopWin32State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state != nullptr) {
      const auto it = state->timers.find(static_cast<UINT_PTR>(wparam));
      if (it != state->timers.end()) it->second->Tick();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND CreateLoopWindow() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = LoopWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered) return nullptr;
  return CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

bool IsKeyboardMessage(UINT message) {
  return message >= WM_KEYFIRST && message <= WM_KEYLAST;
}

}  // namespace

EventLoopWin32::EventLoopWin32() : state_(std::make_shared<EventLoopWin32State>()) {
  state_->window = CreateLoopWindow();
  if (state_->window != nullptr) {
    SetWindowLongPtrW(state_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
  }
}

EventLoopWin32::~EventLoopWin32() {
  if (state_->window == nullptr) return;
  // Timers still alive go quiet: their window, and with it every timer of theirs, is gone.
  for (auto& [id, timer] : state_->timers) KillTimer(state_->window, id);
  SetWindowLongPtrW(state_->window, GWLP_USERDATA, 0);
  DestroyWindow(state_->window);
  state_->window = nullptr;
}

int64_t EventLoopWin32::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void EventLoopWin32::Dispatch(MSG& message) {
  if (IsKeyboardMessage(message.message) && message.hwnd != nullptr && !dialog_windows_.empty()) {
    HWND root = GetAncestor(message.hwnd, GA_ROOT);
    if (root != nullptr &&
        std::find(dialog_windows_.begin(), dialog_windows_.end(), root) != dialog_windows_.end() &&
        IsDialogMessageW(root, &message)) {
      return;
    }
  }
  TranslateMessage(&message);
  DispatchMessageW(&message);
}

void EventLoopWin32::ProcessEventsFor(int ms, const std::function<bool()>& done) {
  const auto is_done = [&] { return done && done(); };
  bool quit = false;
  WPARAM quit_code = 0;
  // Dispatches what is queued now; answers whether anything was.
  const auto pump = [&] {
    MSG message;
    int count = 0;
    while (count < kMessagesPerRound && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ++count;
      if (message.message == WM_QUIT) {
        quit = true;
        quit_code = message.wParam;
        break;
      }
      Dispatch(message);
      if (is_done()) break;
    }
    return count > 0;
  };

  if (ms <= 0) {
    if (!is_done()) pump();
  } else {
    const int64_t deadline = NowMs() + ms;
    while (!quit && !is_done()) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) break;
      if (pump()) continue;
      const DWORD slice = static_cast<DWORD>(std::min<int64_t>(left, kSliceMs));
      const DWORD count = static_cast<DWORD>(wake_handles_.size());
      const DWORD woken =
          MsgWaitForMultipleObjectsEx(count, wake_handles_.empty() ? nullptr : wake_handles_.data(),
                                      slice, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      // A wake handle only says "look again"; what changed is read from the state itself.
      if (woken < WAIT_OBJECT_0 + count) ResetEvent(wake_handles_[woken - WAIT_OBJECT_0]);
    }
  }
  // The program's own loop must see the request to end.
  if (quit) PostQuitMessage(static_cast<int>(quit_code));
}

void EventLoopWin32::SleepMs(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

std::unique_ptr<Timer> EventLoopWin32::CreateTimer() {
  return std::make_unique<TimerWin32>(state_);
}

int EventLoopWin32::Run() {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(message.wParam);
    if (got == -1) return -1;
    Dispatch(message);
  }
}

void EventLoopWin32::SetExceptionHandler(std::function<void(const std::string&)> handler) {
  state_->on_exception = std::move(handler);
}

void EventLoopWin32::AddDialogWindow(HWND window) {
  if (std::find(dialog_windows_.begin(), dialog_windows_.end(), window) == dialog_windows_.end()) {
    dialog_windows_.push_back(window);
  }
}

void EventLoopWin32::RemoveDialogWindow(HWND window) {
  std::erase(dialog_windows_, window);
}

void EventLoopWin32::AddWakeHandle(HANDLE handle) {
  if (wake_handles_.size() + 1 < MAXIMUM_WAIT_OBJECTS &&
      std::find(wake_handles_.begin(), wake_handles_.end(), handle) == wake_handles_.end()) {
    wake_handles_.push_back(handle);
  }
}

void EventLoopWin32::RemoveWakeHandle(HANDLE handle) {
  std::erase(wake_handles_, handle);
}

std::unique_ptr<EventLoop> MakeEventLoop() {
  return std::make_unique<EventLoopWin32>();
}

}  // namespace kvr
