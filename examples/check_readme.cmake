# Fails unless README contains every file of SNIPPETS word for word.
file(READ ${README} readme)
foreach(snippet IN LISTS SNIPPETS)
  file(READ ${snippet} text)
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not contain ${snippet} word for word")
  endif()
endforeach()
