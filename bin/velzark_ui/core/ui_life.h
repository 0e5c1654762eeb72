/*
 * ui_life: lets an asynchronous completion find out whether the object that
 * asked for it still exists. The owner keeps a life_token member; guard()
 * wraps a completion so that it runs only while that member lives.
 * Thread: the UI thread (the token is not meant to cross threads).
 */
#ifndef VELZARK_UI_LIFE_H
#define VELZARK_UI_LIFE_H

#include <memory>
#include <utility>

namespace vel::ui {

template <class Owner>
class life_token {
 public:
  explicit life_token(Owner *owner) : m_self(std::make_shared<Owner *>(owner)) {}
  life_token(const life_token &) = delete;
  life_token &operator=(const life_token &) = delete;

  // fn(owner, args...) runs only if the owner is still there.
  template <class Fn>
  auto guard(Fn fn) const {
    return [weak = std::weak_ptr<Owner *>(m_self), fn = std::move(fn)](auto &&...args) mutable {
      if (auto self = weak.lock()) fn(**self, std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<Owner *> m_self;
};

}  // namespace vel::ui

#endif
