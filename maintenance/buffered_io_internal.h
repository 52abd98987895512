// What the variable-length record routines (variable_records.cpp) see of the write-behind
// buffer (buffered_io.cpp): an appended chain links each slot to the slot the next one gets.
#pragma once
#include <cstdint>

#include "engine/engine.h"

namespace engine {

bool WriteBehindServes(const TableHandle& table);
// The record length of the write-behind buffer; meaningful while WriteBehindServes.
uint16_t WriteBehindRecordLength();
// The slot number the next appended record will get; 0 with the status set on failure.
int32_t NextAppendedSlot(TableHandle& table);

}  // namespace engine
