// Placeholder: filled in with its component.
#pragma once
