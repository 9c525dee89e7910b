#include "sipua/settings.h"

namespace sipua {

settings& config() {
  static settings values;
  return values;
}

}  // namespace sipua
