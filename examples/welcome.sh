#!/bin/sh
# Run by the Pondrel demo's installer at the end of the installation.
echo "The Pondrel demo is installed: see pondrel-demo/readme.txt"
