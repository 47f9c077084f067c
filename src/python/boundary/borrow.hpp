// Per-object borrow tracking for objects whose methods may re-enter (a callback
// or __index__ running Python code can call back into the same object).
// Checked and set under the interpreter lock, so it never waits.
#pragma once

#include "errors.hpp"

namespace sorv::py {

class BorrowFlag {
 public:
  bool exclusive() const noexcept { return count_ < 0; }
  bool shared() const noexcept { return count_ > 0; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;
  long count_ = 0;  // > 0: shared holders; -1: one exclusive holder
};

// For methods that only read the object.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) noexcept : flag_(flag) {
    if (flag_.count_ < 0) {
      raise_runtime_error("Already mutably borrowed");
      return;
    }
    ++flag_.count_;
    held_ = true;
  }
  ~SharedBorrow() {
    if (held_) --flag_.count_;
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  explicit operator bool() const noexcept { return held_; }

 private:
  BorrowFlag& flag_;
  bool held_ = false;
};

// For methods that change the object.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) noexcept : flag_(flag) {
    if (flag_.count_ != 0) {
      raise_runtime_error("Already borrowed");
      return;
    }
    flag_.count_ = -1;
    held_ = true;
  }
  ~ExclusiveBorrow() {
    if (held_) flag_.count_ = 0;
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const noexcept { return held_; }

 private:
  BorrowFlag& flag_;
  bool held_ = false;
};

}  // namespace sorv::py
