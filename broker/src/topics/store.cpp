#include "topics/topics.h"
