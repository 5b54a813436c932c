"""Node collections: time series, geography, label binarisation, images, Excel."""
