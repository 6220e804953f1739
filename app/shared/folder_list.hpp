#pragma once
// A list of folders as the settings keep them: each folder's path as its
// bytes, in order, shared read-only between copies, so that copying the
// settings never copies a long list. Changing a list means making a new one;
// copies made before keep the old one.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace zb::app {

class FolderList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  FolderList() = default;
  FolderList(std::vector<std::string> folders)
      : folders_(folders.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(folders))) {}
  FolderList(std::initializer_list<std::string> folders) : FolderList(std::vector<std::string>(folders)) {}

  const std::vector<std::string>& items() const { return folders_ ? *folders_ : empty_list(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  void clear() { folders_.reset(); }

  // Whether both are one list: neither was changed since one was copied
  // from the other (two empty lists are one).
  bool is_same_list(const FolderList& other) const { return folders_ == other.folders_; }

  bool operator==(const FolderList& other) const { return is_same_list(other) || items() == other.items(); }

 private:
  static const std::vector<std::string>& empty_list() {
    static const std::vector<std::string> none;
    return none;
  }

  std::shared_ptr<const std::vector<std::string>> folders_;
};

}  // namespace zb::app
