# The destination tests send through the pcap plug-in, loaded from the plug-in directory.
add_dependencies(endpoints_mpegip_transmit_db qor-pcap)
add_dependencies(endpoints_mpegip_thread qor-pcap)
