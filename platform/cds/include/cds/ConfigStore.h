// The configuration store's client classes (namespace SConfigStore).
#pragma once

#include "cds/Base.h"
#include "cds/Entries.h"
#include "cds/Manager.h"
