#!/usr/bin/env python3
"""The composer's road of pictures more than one message can carry (some 60 MB dragged in, 40 MB sent), in a
window of its own so that it runs beside the composer's other roads rather than after them."""

import sys

import composer_test

if __name__ == "__main__":
    sys.exit(composer_test.main(only="pictures over the cap"))
