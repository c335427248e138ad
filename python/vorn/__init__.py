"""The Vorn effects on numpy arrays.

    import vorn
    fx = vorn.load("sphere")
    out = fx.render(picture, time=12, Radius=0.4, **{"Center Offset": (0.5, 0.5)})
"""
from ._vorn import (Comp, Effect, Error, Flow, list_plugins, load, plugin_path, read_comp, read_flow, read_image,
                    to_uint8, write_image)

__all__ = ["Comp", "Effect", "Error", "Flow", "list_plugins", "load", "plugin_path", "read_comp", "read_flow",
           "read_image", "to_uint8", "write_image"]
