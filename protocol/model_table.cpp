/*
 * Keeps the texts for each device type code in one constant table and finds a row by scanning for
 * the code. The order matters in one place: the last row is the fallback, so a new model belongs
 * before it and the array size in both declarations grows with it.
 */
#include "protocol/model_table.h"

namespace kvr {

const std::array<ModelRow, 11> ModelTable{{
    {0xB0, "Zento kVR-M410", true, "Zento kVR-M410 I/O Controller", "kVR-M410[4DI/3DO]"},
    {0xB1, "Zento kVR-M420", true, "Zento kVR-M420 I/O Controller", "kVR-M420[8DI]"},
    {0xB2, "Zento kVR-M430", true, "Zento kVR-M430 I/O Controller", "kVR-M430[6DO]"},
    {0xB3, "Zento kVR-M440", true, "Zento kVR-M440 I/O SSR Controller", "kVR-M440[4DI/2AC SSR]"},
    {0xB4, "Zento kVR-M450", true, "Zento kVR-M450 I/O SSR Controller", "kVR-M450[4DI/2DC SSR]"},
    {0xB6, "Unknow Device??", false, "Zento kVR-M460 AI Controller", "kVR-M460[5AI]"},
    {0xB7, "Unknow Device??", false, "Zento kVR-M470 Thermo Controller", "kVR-M470[8Thermo]"},
    {0xB8, "Unknow Device??", false, "Zento kVR-M480 Controller", "kVR-M480[1DAC/1DI/1DO]"},
    {0xD0, "HXN-720 Power Node", true, "5 Port Power Node Controller", "HXN-720"},
    {0xF0, "Brava Controller", true, "Unknow Device", "Unknow Device"},
    {0x00, "Unknow Device??", false, "Unknow Device", "Unknow Device"},
}};

const ModelRow& LookupModel(uint8_t code) {
  // The bound leaves out the last row, which is returned when nothing matches, as for 0xB5.
  for (size_t i = 0; i + 1 < ModelTable.size(); ++i) {
    if (ModelTable[i].code == code) return ModelTable[i];
  }
  return ModelTable.back();
}

}  // namespace kvr
