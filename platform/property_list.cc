/*
 * Has libplist parse the bytes into a node tree, copies that tree recursively into JSON values,
 * then frees it. The library's functions are reached through one table, filled on first use and
 * shared by all later calls.
 */
#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/shared_library.h"

namespace kelvane {
namespace {

using nlohmann::json;

// libplist is loaded on first use: only the disk-image backends read
// property lists.
#define KELVANE_PLIST_FUNCTION(name) \
  decltype(&::name) name = library.function<decltype(&::name)>(#name)

// The library member must stay declared before the function pointers: members are initialized in
// declaration order, and each pointer is looked up through it.
struct Plist {
  static const Plist& get() {
    // Initialized once, even with several threads calling. If loading throws, the next call tries
    // again.
    static const Plist loaded;
    return loaded;
  }

  SharedLibrary library{"libplist-2.0.so.3"};
  KELVANE_PLIST_FUNCTION(plist_get_node_type);
  KELVANE_PLIST_FUNCTION(plist_dict_new_iter);
  KELVANE_PLIST_FUNCTION(plist_dict_next_item);
  KELVANE_PLIST_FUNCTION(plist_array_get_size);
  KELVANE_PLIST_FUNCTION(plist_array_get_item);
  KELVANE_PLIST_FUNCTION(plist_get_string_val);
  KELVANE_PLIST_FUNCTION(plist_get_bool_val);
  KELVANE_PLIST_FUNCTION(plist_get_uint_val);
  KELVANE_PLIST_FUNCTION(plist_get_real_val);
  KELVANE_PLIST_FUNCTION(plist_from_memory);
  KELVANE_PLIST_FUNCTION(plist_free);
};

// Takes ownership of a string allocated by libplist and frees it after copying; null becomes "".
std::string takeString(char* text) {
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

json toJSON(plist_t node) {
  switch (Plist::get().plist_get_node_type(node)) {
    case PLIST_DICT: {
      json object = json::object();
      plist_dict_iter it = nullptr;
      Plist::get().plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        Plist::get().plist_dict_next_item(node, it, &key, &value);
        // A null value marks the end of the dictionary. The values themselves belong to the tree
        // and are not freed here, unlike the keys and the iterator.
        if (value == nullptr) {
          std::free(key);
          break;
        }
        object[takeString(key)] = toJSON(value);
      }
      std::free(it);
      return object;
    }
    case PLIST_ARRAY: {
      json array = json::array();
      for (uint32_t i = 0; i < Plist::get().plist_array_get_size(node); ++i) {
        array.push_back(toJSON(Plist::get().plist_array_get_item(node, i)));
      }
      return array;
    }
    case PLIST_STRING: {
      char* text = nullptr;
      Plist::get().plist_get_string_val(node, &text);
      return takeString(text);
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      Plist::get().plist_get_bool_val(node, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      Plist::get().plist_get_uint_val(node, &value);
      return value;
    }
    case PLIST_REAL: {
      double value = 0;
      Plist::get().plist_get_real_val(node, &value);
      return value;
    }
    default:
      // Other node types, such as dates and binary data, become JSON null, so their key or array
      // position is kept.
      return nullptr;
  }
}

}  // namespace

std::optional<json> parsePropertyList(std::string_view text) {
  // The length is passed on as 32 bits; a larger size would be cut by the cast.
  if (text.empty() || text.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  Plist::get().plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  if (root == nullptr) return std::nullopt;
  // Frees the root and with it all child nodes, also when the conversion throws. The JSON holds
  // copies, so it outlives the tree.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, Plist::get().plist_free);
  return toJSON(root);
}

}  // namespace kelvane
