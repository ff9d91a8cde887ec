// Vector distance functions shared by the embedding, search and grouping code.
#pragma once
