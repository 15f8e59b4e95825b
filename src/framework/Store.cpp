#include "framework/Store.h"
