#pragma once

#include <string>

#include "common/error.hpp"

namespace orvelvpn::platform {

namespace detail {

// The stand-in stores fail the way the registry does, with the system's own texts.
inline Error key_missing_error() { return Error("Не удается найти указанный файл.", ErrorKind::OSError); }
inline Error access_denied_error() { return Error("Отказано в доступе.", ErrorKind::OSError); }
inline Error unsupported_type_error(const std::string& name) {
  return Error("Значение реестра " + name + " имеет неподдерживаемый тип.", ErrorKind::OSError);
}

}  // namespace detail

}  // namespace orvelvpn::platform
