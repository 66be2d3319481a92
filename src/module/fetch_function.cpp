// varnick.fetch: a file updated from a web server as `varnick fetch` updates
// it, through the same entry point (fetch.hpp), so that it keeps the
// command's promises: the output replaced only once its SHA-256 is the
// signature's, an interrupted fetch resumed from its partial file. A module
// built without fetch (no libcurl headers at build time) has the function
// too, which then raises NotImplementedError, so that the names and the
// type stubs are the same for every build.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "call_watch.hpp"
#include "varnick/format/delta_errors.hpp"
#include "exception_mapping.hpp"
#include "module_functions.hpp"
#include "python_handles.hpp"

#ifdef VARNICK_HAVE_FETCH
#include "curl_library.hpp"
#include "fetch.hpp"
#endif

namespace varnick::python {

namespace {

// As the command takes --connections.
constexpr int kMostConnections = 64;

// Lock held: `object` as a URL, a str without NUL characters.
bool take_url(PyObject* object, std::string& url) {
  if (!PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "url must be a str");
    return false;
  }
  const OwnedRef encoded(PyUnicode_AsUTF8String(object));
  if (!encoded) return false;
  char* text = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &text, &length) != 0) return false;
  url.assign(text, static_cast<std::size_t>(length));
  if (url.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "url must not contain NUL characters");
    return false;
  }
  return true;
}

// Lock held: the seeds, an iterable of paths. One path alone is refused: a
// str would otherwise be taken as a seed per character.
bool take_seeds(PyObject* object, std::vector<std::string>& seeds) {
  if (object == nullptr) return true;
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyObject_HasAttrString(object, "__fspath__")) {
    PyErr_SetString(PyExc_TypeError, "seeds must be an iterable of paths (a list or a tuple), not one path");
    return false;
  }
  const OwnedRef items(PyObject_GetIter(object));
  if (!items) return false;
  while (const OwnedRef item{PyIter_Next(items.get())}) {
    std::string path;
    if (!take_path(item.get(), path)) return false;
    seeds.push_back(std::move(path));
  }
  return PyErr_Occurred() == nullptr;
}

#ifdef VARNICK_HAVE_FETCH

// Runs fetch::fetch on a thread of its own while the calling thread, the
// lock released, watches it: every CallWatch::kInterval it runs the signal
// handlers and the progress callable (CallWatch::tick), whose exceptions
// raise the fetch's cancel flag. The fetch itself waits on the network in
// libcurl, where nothing of ours runs to tick. Its progress reports only
// store numbers; the last one, before the output is renamed into place, is
// handed to the calling thread and waited for, so that what the callable
// raises then still replaces nothing.
class WatchedFetch {
 public:
  explicit WatchedFetch(CallWatch& watch) noexcept : watch_(watch) {
    progress_.placed = &WatchedFetch::placed;
    progress_.finishing = &WatchedFetch::finishing;
    progress_.context = this;
  }
  WatchedFetch(const WatchedFetch&) = delete;
  WatchedFetch& operator=(const WatchedFetch&) = delete;

  const fetch::FetchProgress* progress() const noexcept { return &progress_; }

  // Lock NOT held. Returns once the fetch has ended; throws what it threw.
  void run(const fetch::FetchOptions& options) {
    std::exception_ptr failure;
    std::thread worker([&] {
      try {
        fetch::fetch(options);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
      }
      changed_.notify_all();
    });
    {
      std::unique_lock<std::mutex> hold(lock_);
      while (!ended_) {
        if (finish_asked_ && !finish_answered_) {
          hold.unlock();
          bool accepted = true;
          try {
            watch_.finish_progress(size_);
          } catch (const delta::Cancelled&) {
            accepted = false;
          }
          hold.lock();
          finish_accepted_ = accepted;
          finish_answered_ = true;
          changed_.notify_all();
          continue;
        }
        changed_.wait_for(hold, kWatchInterval);
        hold.unlock();
        watch_.tick();
        hold.lock();
      }
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Often enough that a tick comes soon after CallWatch::kInterval has passed.
  static constexpr std::chrono::milliseconds kWatchInterval{20};

  static void placed(void* context, std::uint64_t done, std::uint64_t size) {
    static_cast<WatchedFetch*>(context)->watch_.advance(done, size);
  }
  // On the fetch's thread: waits for the calling thread's last report.
  static void finishing(void* context, std::uint64_t size) {
    auto& self = *static_cast<WatchedFetch*>(context);
    std::unique_lock<std::mutex> hold(self.lock_);
    self.size_ = size;
    self.finish_asked_ = true;
    self.changed_.notify_all();
    self.changed_.wait(hold, [&] { return self.finish_answered_; });
    if (!self.finish_accepted_) throw delta::Cancelled();
  }

  CallWatch& watch_;
  fetch::FetchProgress progress_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool finish_asked_ = false, finish_answered_ = false, finish_accepted_ = false;
  std::uint64_t size_ = 0;
};

// Lock held, inside a catch block: FetchError for the network's failures,
// ValueError for a URL that is not http or https, and the delta functions'
// exceptions for the rest.
PyObject* raise_fetch_failure(const StreamNames& names) {
  try {
    throw;
  } catch (const fetch::FetchError& error) {
    if (error.kind() == fetch::FetchErrorKind::bad_url) {
      PyErr_SetString(PyExc_ValueError, error.what());
      return nullptr;
    }
    return raise_fetch_error(error.what(), error.url(), error.status());
  } catch (...) {
    return raise_current_exception(names);
  }
}

#endif  // VARNICK_HAVE_FETCH

}  // namespace

PyObject* fetch_file(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url", "output_path", "signature", "seeds", "connections", "progress", nullptr};
  PyObject *url_object = nullptr, *output_object = nullptr, *signature_object = Py_None, *seeds_object = nullptr,
           *progress = nullptr;
  int connections = 4;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOiO:fetch", const_cast<char**>(keywords), &url_object,
                                   &output_object, &signature_object, &seeds_object, &connections, &progress) ||
      !check_progress(progress)) {
    return nullptr;
  }
  if (connections < 1 || connections > kMostConnections) {
    PyErr_Format(PyExc_ValueError, "connections must be between 1 and %d", kMostConnections);
    return nullptr;
  }
  std::string url, output_path;
  std::optional<std::string> signature;
  std::vector<std::string> seeds;
  if (!take_url(url_object, url) || !take_path(output_object, output_path) || !take_seeds(seeds_object, seeds)) {
    return nullptr;
  }
  if (signature_object != Py_None) {
    // A URL or a path, told apart by fetch() as the command tells them.
    std::string name;
    if (!take_path(signature_object, name)) return nullptr;
    signature = std::move(name);
  }
#ifndef VARNICK_HAVE_FETCH
  PyErr_SetString(PyExc_NotImplementedError, "this varnick was built without fetch (it needs libcurl)");
  return nullptr;
#else
  // A build that opens the system's libcurl at run time (the default, and
  // the release wheels) opens it only now: without it, an OSError that says
  // which library is missing.
  if (const std::string unavailable = fetch::curl_library_unavailable(); !unavailable.empty()) {
    PyErr_SetString(PyExc_OSError, unavailable.c_str());
    return nullptr;
  }
  fetch::FetchOptions options;
  options.url = std::move(url);
  options.output_path = std::move(output_path);
  options.signature = std::move(signature);
  options.seeds = std::move(seeds);
  options.connections = static_cast<unsigned>(connections);
  options.threads = thread_count_setting();
  StreamNames names;
  names.signature = options.signature.value_or(options.url + ".vsig");
  CallWatch watch(progress, on_main_thread());
  WatchedFetch watched(watch);
  options.cancel = watch.cancel();
  options.progress = watched.progress();
  std::exception_ptr failure;
  {
    ReleasedLock unlocked;  // taken again only by the watch, for a moment
    try {
      watched.run(options);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // What the callable or Ctrl-C raised comes first: the fetch's own
  // failure (Cancelled) is its consequence.
  if (watch.restore_error()) return nullptr;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      return raise_fetch_failure(names);
    }
  }
  Py_RETURN_NONE;
#endif
}

}  // namespace varnick::python
