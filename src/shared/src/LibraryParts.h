// Former name of internal/EntryHandOuts.h, kept only for the data-collector
// test of the rule engine, which still includes it by this name.
#pragma once

#include "internal/EntryHandOuts.h"
