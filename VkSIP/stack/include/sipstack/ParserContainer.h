#pragma once
// The values of one header in order (several header lines and comma-separated values alike).
#include <vector>

namespace sipstack {

template <class T>
class ParserContainer : public std::vector<T> {
public:
  using std::vector<T>::vector;
  void push_front(const T& value) { this->insert(this->begin(), value); }
  void pop_front() {
    if (!this->empty()) this->erase(this->begin());
  }
  void pop_back() {
    if (!this->empty()) std::vector<T>::pop_back();
  }
};

}  // namespace sipstack
