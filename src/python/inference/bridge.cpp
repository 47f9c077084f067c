#include "python/inference/bridge.hpp"

#include "base/fork_guarded_mutex.hpp"
#include "base/thread_local.hpp"
#include "python/boundary/diagnostics.hpp"

#include <asio/post.hpp>

#include <mutex>
#include <utility>

namespace sorv::py {

namespace {

// The work may end after the interpreter has begun to shut down; then there
// is nobody to deliver to, and taking the lock would not return.
bool interpreter_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

// On the loop's thread: set the outcome unless the future was cancelled
// meanwhile. Called as completer(future, setter, value).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return raise_type_error("completer takes three arguments");
  Ref cancelled = Ref::steal(PyObject_CallMethod(args[0], "cancelled", nullptr));
  if (!cancelled) return nullptr;
  const int is = PyObject_IsTrue(cancelled.get());
  if (is < 0) return nullptr;
  if (is) Py_RETURN_NONE;
  return PyObject_CallOneArg(args[1], args[2]);
}

PyMethodDef kCompleter = {"_complete_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(complete_future)),
                          METH_FASTCALL, nullptr};

PyObject* completer() {
  static PyObject* fn = nullptr;
  if (!fn) fn = PyCFunction_New(&kCompleter, nullptr);
  return fn;
}

// The future's done callback holds the call weakly: once the work has
// delivered, there is nothing left to cancel.
using WeakCall = std::weak_ptr<AwaitableCall>;

void free_weak_call(PyObject* capsule) {
  delete static_cast<WeakCall*>(PyCapsule_GetPointer(capsule, "sorv.awaitable_call"));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  int is = 0;
  if (!cancelled || (is = PyObject_IsTrue(cancelled.get())) < 0) {
    PyErr_Print();
    Py_RETURN_NONE;
  }
  if (!is) Py_RETURN_NONE;
  auto* weak = static_cast<WeakCall*>(PyCapsule_GetPointer(capsule, "sorv.awaitable_call"));
  if (!weak) return nullptr;
  std::shared_ptr<AwaitableCall> call = weak->lock();
  if (call && call->generation == inference::process_generation()) {
    // The signal belongs to the call's strand, where the work runs.
    try {
      asio::post(call->strand, [call] { call->signal.emit(asio::cancellation_type::terminal); });
    } catch (const std::bad_alloc&) {
      // The work runs on to its end, and finds the future cancelled.
      return PyErr_NoMemory();
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef kOnDone = {"_on_future_done", on_future_done, METH_O, nullptr};

PyObject* panic_class() { return exception_class("_sorv_agent.AsyncOperationPanicked"); }

// With the lock held: hand `value` (or the pending error) to the loop.
void hand_over(AwaitableCall& call, Ref value) {
  const char* setter_name = "set_result";
  if (!value) {
    setter_name = "set_exception";
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc && tb) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!exc) return;
    value = Ref::steal(exc);
  }
  Ref cancelled = Ref::steal(PyObject_CallMethod(call.future, "cancelled", nullptr));
  if (!cancelled) return PyErr_Print();
  const int is = PyObject_IsTrue(cancelled.get());
  if (is < 0) return PyErr_Print();
  if (is) return;
  Ref setter = Ref::steal(PyObject_GetAttrString(call.future, setter_name));
  Ref schedule = Ref::steal(PyObject_GetAttrString(call.loop, "call_soon_threadsafe"));
  PyObject* complete = completer();
  if (!setter || !schedule || !complete) return PyErr_Print();
  Ref args = Ref::steal(PyTuple_Pack(4, complete, call.future, setter.get(), value.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", Py_None));
  if (!args || !kwargs) return PyErr_Print();
  // A closed loop refuses here: the error is printed and the future stays pending.
  Ref done = Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
  if (!done) PyErr_Print();
}

void release_python(AwaitableCall& call) {
  Py_CLEAR(call.future);
  Py_CLEAR(call.loop);
}

// Runs among the interpreter's exit callbacks, before finalisation begins.
// A runtime thread that reached the interpreter later would find it torn
// down, or be ended inside C++ frames that cannot unwind. The lock is let go
// while waiting, so that a delivery already under way can finish.
PyObject* stop_runtime_at_exit(PyObject*, PyObject*) {
  without_interpreter_lock([] { inference::stop_runtime(); });
  Py_RETURN_NONE;
}

PyMethodDef kStopAtExit = {"_stop_inference_runtime", stop_runtime_at_exit, METH_NOARGS, nullptr};

}  // namespace

bool stop_runtime_at_interpreter_exit() {
  static bool registered = false;
  if (registered) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref stop = Ref::steal(PyCFunction_New(&kStopAtExit, nullptr));
  if (!atexit || !stop) return false;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
  registered = static_cast<bool>(done);
  return registered;
}

namespace {

// A runtime thread keeps one Python thread state for its life. Left to
// PyGILState_Ensure, every delivery would make one and drop it, and the
// making happens before the interpreter lock is taken, under the runtime's
// lock of thread states; a fork landing then gave a child that CPython 3.10
// leaves waiting for that lock for ever inside os.fork(), where it takes it
// before renewing it. So the state is made once, under a mutex that fork()
// takes first; made by PyThreadState_New, it is never dropped by
// PyGILState_Release, and PyGILState_Ensure finds it.
base::ForkGuardedMutex thread_state_mutex;

// Runs as each runtime thread starts, while the call that started it waits
// (see inference::runtime). Made later, at a delivery, a state that found no
// memory would leave PyGILState_Ensure to make one, and it ends the process
// where it cannot ("Couldn't create thread-state for new thread"); made
// here, the failure is a thread refused, and the call that asked for the
// thread fails with a text while no work has been handed over.
bool enter_runtime_thread() noexcept {
  std::lock_guard lock(thread_state_mutex);
  return PyGILState_GetThisThreadState() || PyThreadState_New(PyInterpreterState_Main());
}

}  // namespace

std::shared_ptr<AwaitableCall> prepare_awaitable() {
  return guard(
      [&]() -> std::shared_ptr<AwaitableCall> {
        Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
        if (!asyncio) return nullptr;
        Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
        if (!loop) return nullptr;
        Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
        if (!future || !stop_runtime_at_interpreter_exit()) return nullptr;
        // Without a worker nothing would run the call: it is refused here,
        // and nothing of it is left.
        auto context = inference::runtime(enter_runtime_thread);
        if (!context) {
          raise_runtime_error(context.error().display());
          return nullptr;
        }
        auto call = std::make_shared<AwaitableCall>(asio::make_strand(**context));
        Ref capsule = Ref::steal(PyCapsule_New(new WeakCall(call), "sorv.awaitable_call", free_weak_call));
        if (!capsule) return nullptr;
        Ref callback = Ref::steal(PyCFunction_New(&kOnDone, capsule.get()));
        if (!callback) return nullptr;
        Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
        if (!added) return nullptr;
        if (!panic_class()) return nullptr;
        call->loop = loop.release();
        call->future = future.release();
        return call;
      },
      nullptr);
}

namespace {

// Holds the interpreter lock on a runtime thread while one outcome is
// delivered; not once the interpreter has begun to shut down, when there is
// nobody to deliver to.
class DeliveryLock {
 public:
  DeliveryLock() noexcept : held_(interpreter_alive()) {
    if (held_) state_ = PyGILState_Ensure();
  }
  ~DeliveryLock() {
    if (held_) PyGILState_Release(state_);
  }
  DeliveryLock(const DeliveryLock&) = delete;
  DeliveryLock& operator=(const DeliveryLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
  PyGILState_STATE state_{};
};

// With the lock held: hands `value`, or the pending error where it is null,
// to the future, and lets go of the call's Python objects.
void deliver(AwaitableCall& call, Ref value) {
  if (!value) name_memory_error("", "asynchronous inference call");
  hand_over(call, std::move(value));
  release_python(call);
}

}  // namespace

void Delivery::value(const std::function<Ref()>& make_value) noexcept {
  AwaitableCall& call = *std::exchange(call_, nullptr);
  DeliveryLock lock;
  if (lock.held()) deliver(call, guard([&] { return make_value(); }, Ref()));
}

void Delivery::fault() noexcept {
  AwaitableCall& call = *std::exchange(call_, nullptr);
  DeliveryLock lock;
  if (!lock.held()) return;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // A shortage on the runtime's thread is the call's, as on the caller's.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(panic_class(), "asynchronous operation panicked: %s", e.what());
  } catch (...) {
    PyErr_SetString(panic_class(), "asynchronous operation panicked: unknown error");
  }
  deliver(call, Ref());
}

Delivery::~Delivery() {
  if (!call_) return;
  DeliveryLock lock;
  if (!lock.held()) return;
  PyErr_NoMemory();
  deliver(*call_, Ref());
}

void abandon(AwaitableCall& call) noexcept { release_python(call); }

}  // namespace sorv::py
